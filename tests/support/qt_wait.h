#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <functional>

namespace lumivex::test {

// Runs the event loop until the condition holds or the time is up; returns the condition.
// It blocks in the event loop between events (a time-limited processEvents() returns at
// once when nothing is pending, so looping on it keeps a core busy); the ticker wakes it
// every 5 ms for conditions that other threads change.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer ticker;
    ticker.start(5);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the event loop for the given time.
inline void spin(int ms)
{
    waitUntil([] { return false; }, ms);
}

} // namespace lumivex::test

#include <QString>
#include <ostream>

// Readable QString values in GoogleTest's failure messages.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
