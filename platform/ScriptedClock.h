#pragma once
// The clock's scripted twin (Qt Core only, header only): the tick and the date
// and time move only when the test says. The date and time start at the real
// time of the object's creation, so what a test compares with the real clock
// (file times) stays near. ScriptedInput (platform/Scripted.h) adds the idle
// monitor and the cursor on the same time.
//     ScriptedClock clock;
//     clock.SetDateTime(QDateTime(QDate(2024, 3, 9), QTime(7, 5, 1)));

#include "platform/Clock.h"

namespace nimbrel {

class ScriptedClock : public IClock {
public:
    explicit ScriptedClock(quint32 startTick = 0) : m_now(startTick), m_dateTime(QDateTime::currentDateTimeUtc()) {}
    quint32 TickCount() override { return m_now; }
    QDateTime CurrentDateTimeUtc() override { return m_dateTime.toUTC(); }

    void SetTick(quint32 tick) { m_now = tick; }
    void Advance(quint32 ms) // the tick wraps like the real counter
    {
        m_now += ms;
        m_dateTime = m_dateTime.addMSecs(ms);
    }
    void SetDateTime(const QDateTime& when) { m_dateTime = when; }

private:
    quint32 m_now;
    QDateTime m_dateTime;
};

} // namespace nimbrel
