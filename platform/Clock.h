#pragma once
// The program's one clock: a millisecond tick count that wraps like a 32-bit
// counter, and the date and time. Qt Core only, so the logic below the
// windows can take one; the program's clock is Services().clock
// (platform/Services.h), a test's the scripted ScriptedInput.

#include <QDateTime>
#include <QtGlobal>

namespace nimbrel {

class IClock {
public:
    virtual ~IClock() = default;
    // Milliseconds on a 32-bit counter that wraps after about 49.7 days.
    virtual quint32 TickCount() = 0;
    virtual QDateTime CurrentDateTimeUtc() = 0;
};

// later - earlier on the wrapping counter (unsigned 32-bit difference), right
// across a wrap as long as less than 2^32 ms passed.
constexpr quint32 TickDiff(quint32 later, quint32 earlier)
{
    return later - earlier;
}

// The system's clock.
class SystemClock : public IClock {
public:
    quint32 TickCount() override;
    QDateTime CurrentDateTimeUtc() override;
};

// The system clock's local time, for the logic below the services that takes
// the time as a parameter with this default.
QDateTime CurrentLocalTime();

} // namespace nimbrel
