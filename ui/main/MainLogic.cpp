#include "ui/main/MainLogic.h"

#include "core/Config.h"
#include "core/DataTable.h"
#include "core/Global.h"

#include <algorithm>

namespace nimbrel {

Placement PlaceWindow(qint64 storedLeft, qint64 storedTop, QSize screen, QSize window)
{
    // Both values must be 0 or less to count as unplaced: left -8 with top 100 is kept. A 789 x
    // 587 window on a 1920 x 1080 screen centres at 565, 246.
    if (storedLeft <= 0 && storedTop <= 0) {
        // Integer division truncating toward zero, as C++ does.
        return {QPoint((screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2), true};
    }
    return {QPoint(int(storedLeft), int(storedTop)), false};
}

bool CaptionOnScreen(QPoint topLeft, QSize window, const QList<QRect>& screens)
{
    const QRect caption(topLeft, QSize(window.width(), 20));
    for (const QRect& area : screens) {
        const QRect shown = caption.intersected(area);
        if (shown.width() >= std::min(100, window.width()) && shown.height() >= 20)
            return true;
    }
    return false;
}

QPoint PlaceWindow(TDataTable& config, QSize screen, QSize window, const QList<QRect>& screens)
{
    Placement p =
        PlaceWindow(config.GetProp(slot::WindowLeft).GetValue(), config.GetProp(slot::WindowTop).GetValue(), screen, window);
    const QList<QRect> areas = screens.isEmpty() ? QList<QRect>{QRect(QPoint(0, 0), screen)} : screens;
    if (!p.centred && !CaptionOnScreen(p.topLeft, window, areas))
        p = PlaceWindow(0, 0, screen, window);
    if (p.centred) {
        config.GetProp(slot::WindowLeft).SetValue(p.topLeft.x());
        config.GetProp(slot::WindowTop).SetValue(p.topLeft.y());
    }
    return p.topLeft;
}

void RecordStart(TDataTable& config, const QDateTime& now)
{
    config.GetProp(slot::LastStart).SetText(DateTimeText(now));
    config.GetProp(slot::StartCount).SetValue(config.GetProp(slot::StartCount).GetValue() + 1);
}

qint64 WholeMinutesBetween(const QDateTime& start, const QDateTime& now)
{
    if (!start.isValid() || !now.isValid())
        return 0;
    const qint64 seconds = start.secsTo(now);
    return seconds > 0 ? seconds / 60 : 0;
}

void RecordExit(TDataTable& config, QPoint topLeft, int pageIndex, const QDateTime& now)
{
    config.GetProp(slot::WindowLeft).SetValue(topLeft.x());
    config.GetProp(slot::WindowTop).SetValue(topLeft.y());
    config.GetProp(slot::ActivePage).SetValue(pageIndex);
    config.GetProp(slot::LastExit).SetText(DateTimeText(now));
    const QDateTime start = ParseDateTimeText(config.GetProp(slot::LastStart).GetText());
    const qint64 minutes = WholeMinutesBetween(start, now);
    if (minutes > 0)
        config.GetProp(slot::MinutesOfUse).SetValue(config.GetProp(slot::MinutesOfUse).GetValue() + minutes);
}

qint64 LockMinutes(TDataTable& config)
{
    return TextToValue(config.GetProp(slot::LockMinutes).GetText(), 0);
}

qint32 IdleLimitMs(qint64 minutes)
{
    // The product is formed unsigned, where wrapping is defined. 35791 minutes give 2147460000,
    // while 35792 pass the signed maximum and come out negative, which Tick answers by locking at
    // once.
    return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(minutes) * 60000u));
}

bool IdleWatch::Tick(quint32 now, quint32 lastInput, bool pointerInside, qint64 minutes)
{
    const quint32 idle = now - lastInput;   // unsigned: right across a wrap
    const qint32 limit = IdleLimitMs(minutes);
    if (limit <= 0 || idle >= static_cast<quint32>(limit))
        return true;
    if (pointerInside)
        m_outsideTicks = 0;
    else
        ++m_outsideTicks;
    return m_outsideTicks >= minutes * 60;
}

} // namespace nimbrel
