#pragma once
// The main window's rules that do not need a window: where it opens, what it
// records at start and exit, and when the idle watchdog locks. Qt Core only.

#include <QDateTime>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QtGlobal>

namespace nimbrel {

class TDataTable;

// ---- Placement -----------------------------------------------------------

// Where the window opens. A stored position with left and top both 0 or less
// means "not yet placed": the window centres itself on the screen and stores
// that centre (centred = true). Any other stored position is used unchanged.
struct Placement {
    QPoint topLeft;
    bool centred = false;
};
Placement PlaceWindow(qint64 storedLeft, qint64 storedTop, QSize screen, QSize window);

// True when a window at `topLeft` shows enough of its caption strip (100 x 20
// pixels at its top) on one of the screens' areas to be grabbed and moved.
bool CaptionOnScreen(QPoint topLeft, QSize window, const QList<QRect>& screens);

// Reads slots 11 and 12, centres when they ask for it or when the stored
// position would leave the caption off every screen (a screen that is gone,
// a smaller resolution), writing the centre back into both slots, and
// returns the position to use. `screens` empty: the one screen of `screen`
// size at the origin.
QPoint PlaceWindow(TDataTable& config, QSize screen, QSize window, const QList<QRect>& screens = {});

// ---- Start and exit bookkeeping --------------------------------------------

// At the main window's creation: slot 54 := the start time as text, slot 53 + 1.
void RecordStart(TDataTable& config, const QDateTime& now);

// At its destruction: slots 11 and 12 := the window's left and top, 19 := the
// page, 55 := the exit time, 56 += the whole minutes since the start time in
// slot 54. An unreadable start time adds nothing; a start time after `now`
// (the clock was set back) adds nothing either.
void RecordExit(TDataTable& config, QPoint topLeft, int pageIndex, const QDateTime& now);

// Whole minutes from `start` to `now`; 0 when start is invalid or later.
qint64 WholeMinutesBetween(const QDateTime& start, const QDateTime& now);

// ---- Idle lock ---------------------------------------------------------------

// Lock time in minutes from slot 25, which holds a value in a new record and
// the options dialog's text ("1" .. "30") later. Text that does not read as a
// whole number gives 0, which locks at once.
qint64 LockMinutes(TDataTable& config);

// The watchdog's decision at one tick. It counts the consecutive ticks at
// which the pointer was outside the window's client area.
class IdleWatch {
public:
    // Back to zero (creation, unlock).
    void Reset() { m_outsideTicks = 0; }
    int OutsideTicks() const { return m_outsideTicks; }

    // True when the window must lock now:
    //  - the desktop has been idle (now - lastInput, unsigned 32-bit, so a
    //    wrap of the tick counter is harmless) at least minutes x 60 000 ms,
    //    that product taken as a signed 32-bit number (0 or less: at once);
    //  - or the pointer has now been outside for minutes x 60 ticks in a row.
    // The outside count is not advanced when the idle rule already locks.
    bool Tick(quint32 now, quint32 lastInput, bool pointerInside, qint64 minutes);

private:
    int m_outsideTicks = 0;
};

// The idle limit in milliseconds as the watchdog compares it: minutes x 60 000
// wrapped to a signed 32-bit number.
qint32 IdleLimitMs(qint64 minutes);

// ---- Module mask -------------------------------------------------------------

// Page codes of the active page, as the idle handler and the lock use them.
enum PageCode : int { PageNone = 0, PageContacts = 2, PagePassbox = 9 };

} // namespace nimbrel
