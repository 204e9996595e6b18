/*
 * Tracks failure timestamps per address in a deque, oldest first, and answers whether an address
 * is still under its limit within the trailing window. isAllowed prunes only the address it is
 * asked about. sweep prunes every address and drops empty entries, so addresses that stop failing
 * leave the hash.
 */
#include "core/server/rate_limiter.h"

#include <chrono>

namespace lumivex {

MicrosClock wallClockMicros()
{
    return [] {
        using namespace std::chrono;
        return qint64(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    };
}

RateLimiter::RateLimiter(int maxFailures, qint64 windowMicros, MicrosClock clock)
    : _maxFailures(maxFailures), _window(windowMicros), _clock(std::move(clock))
{
}

void RateLimiter::prune(std::deque<qint64> &times, qint64 cutoff)
{
    while (!times.empty() && times.front() < cutoff)
        times.pop_front();
}

bool RateLimiter::isAllowed(const QString &address)
{
    // Example: with a 60,000,000 µs window at clock 100,000,000, the cutoff is 40,000,000; a
    // failure at exactly 40,000,000 still counts.
    const qint64 cutoff = _clock() - _window;
    const auto it = _failures.find(address);
    if (it == _failures.end())
        return true;
    prune(it.value(), cutoff);
    if (it.value().empty()) {
        _failures.erase(it);
        return true;
    }
    // With the default limit of 10, the tenth failure inside the window blocks the address until
    // the oldest one ages out.
    return int(it.value().size()) < _maxFailures;
}

void RateLimiter::recordFailure(const QString &address)
{
    _failures[address].push_back(_clock());
}

void RateLimiter::sweep()
{
    const qint64 cutoff = _clock() - _window;
    for (auto it = _failures.begin(); it != _failures.end();) {
        prune(it.value(), cutoff);
        it = it.value().empty() ? _failures.erase(it) : std::next(it);
    }
}

} // namespace lumivex
