/*
 * Reads the system's clocks: wall time in UTC or local form, and a millisecond tick cut to 32
 * bits.
 */
#include "platform/Clock.h"

#include <chrono>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace nimbrel {

QDateTime SystemClock::CurrentDateTimeUtc()
{
    return QDateTime::currentDateTimeUtc();
}

QDateTime CurrentLocalTime()
{
    return SystemClock().CurrentDateTimeUtc().toLocalTime();
}

quint32 SystemClock::TickCount()
{
#ifdef Q_OS_WIN
    return static_cast<quint32>(GetTickCount());
#else
    using namespace std::chrono;
    // The steady clock is unaffected when the wall time is changed.
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<quint32>(static_cast<quint64>(ms));
#endif
}

} // namespace nimbrel
