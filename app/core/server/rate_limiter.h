#pragma once

#include <QHash>
#include <QString>

#include <deque>
#include <functional>

namespace lumivex {

// Microseconds since the epoch. The product reads the wall clock; tests inject their own.
using MicrosClock = std::function<qint64()>;
MicrosClock wallClockMicros();

// Counts failed PIN proofs per remote address in a sliding 60 s window.
class RateLimiter {
public:
    explicit RateLimiter(int maxFailures = 10, qint64 windowMicros = 60'000'000,
                         MicrosClock clock = wallClockMicros());

    bool isAllowed(const QString &address);
    void recordFailure(const QString &address);
    void sweep();

    int maxFailures() const { return _maxFailures; }
    int trackedAddresses() const { return int(_failures.size()); }

private:
    // Drops failures strictly older than the cutoff; a failure exactly one window old still counts.
    static void prune(std::deque<qint64> &times, qint64 cutoff);

    int _maxFailures;
    qint64 _window;
    MicrosClock _clock;
    QHash<QString, std::deque<qint64>> _failures; // oldest first
};

} // namespace lumivex
