/*
 * Drives RateLimiter with a fake microsecond clock. An address is refused once it has ten failures
 * no older than the 60-second window, and asking records nothing. Each address is counted
 * separately, and sweep drops addresses whose failures have all aged out.
 */
#include "core/server/rate_limiter.h"

#include <gtest/gtest.h>

using lumivex::RateLimiter;

namespace {

// Microseconds per second, the unit MicrosClock returns.
constexpr qint64 second = 1'000'000;

// now sits behind a shared_ptr, so the lambda handed to the limiter and set() in the test read and
// write one value.
struct FakeClock {
    std::shared_ptr<qint64> now = std::make_shared<qint64>(1'700'000'000 * second);
    lumivex::MicrosClock clock() const
    {
        return [now = now] { return *now; };
    }
    void set(qint64 micros) { *now = micros; }
};

TEST(RateLimiter, RefusesAtTenFailuresWithinTheWindow)
{
    FakeClock clock;
    RateLimiter limiter(10, 60 * second, clock.clock());
    EXPECT_TRUE(limiter.isAllowed("10.0.0.5")); // never seen
    for (int i = 0; i < 9; ++i)
        limiter.recordFailure("10.0.0.5");
    // Nine failures are below the limit of ten.
    EXPECT_TRUE(limiter.isAllowed("10.0.0.5"));
    limiter.recordFailure("10.0.0.5");
    EXPECT_FALSE(limiter.isAllowed("10.0.0.5"));
    EXPECT_FALSE(limiter.isAllowed("10.0.0.5")); // a refusal records nothing and changes nothing
    EXPECT_TRUE(limiter.isAllowed("10.0.0.6")); // addresses are counted apart
    EXPECT_TRUE(limiter.isAllowed("unknown"));
}

TEST(RateLimiter, WindowBoundaryIsInclusive)
{
    FakeClock clock;
    const qint64 t0 = *clock.now;
    RateLimiter limiter(10, 60 * second, clock.clock());
    for (int i = 0; i < 10; ++i) {
        clock.set(t0 + i * second);
        limiter.recordFailure("a");
    }
    // The failures were at t0 through t0+9 s. At t0+60 s the first is exactly 60 s old and all ten
    // count. One microsecond later it expires, leaving nine.
    clock.set(t0 + 60 * second);
    EXPECT_FALSE(limiter.isAllowed("a")) << "a failure exactly 60 s old still counts";
    clock.set(t0 + 60 * second + 1);
    EXPECT_TRUE(limiter.isAllowed("a"));
    limiter.recordFailure("a");
    EXPECT_FALSE(limiter.isAllowed("a")) << "one more failure refuses again";
}

TEST(RateLimiter, SweepDropsAddressesWhoseFailuresAllExpired)
{
    FakeClock clock;
    const qint64 t0 = *clock.now;
    RateLimiter limiter(10, 60 * second, clock.clock());
    limiter.recordFailure("old");
    clock.set(t0 + 30 * second);
    limiter.recordFailure("recent");
    // At t0+61 s "old" is 61 s old and dropped, while "recent" is 31 s old and kept. At t0+91 s
    // "recent" is also 61 s old.
    clock.set(t0 + 61 * second);
    limiter.sweep();
    EXPECT_EQ(limiter.trackedAddresses(), 1);
    clock.set(t0 + 91 * second);
    limiter.sweep();
    EXPECT_EQ(limiter.trackedAddresses(), 0);
}

} // namespace
