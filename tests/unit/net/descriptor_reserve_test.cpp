// The rule that says when descriptors run low and how many silent pending connections to
// close: the reserve at the ends of its range, the free first step, the count while low, the
// end of the low state, and the limit itself.
#include "server/net/descriptor_reserve.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vexa {
namespace {

using TClock = TDescriptorReserve::TClock;
using namespace std::chrono_literals;

TEST(DescriptorReserve, ReserveFollowsTheLimitWithinItsBounds) {
    struct TCase {
        int Limit;
        int Reserve;
    };
    const TCase cases[] = {
        {300, 32},     // below 512 the floor holds
        {1024, 64},    // a sixteenth
        {20000, 1024}, // the ceiling
        {40, 20},      // a tiny limit keeps half for itself
    };
    for (const TCase& c : cases) {
        const TDescriptorReserve reserve(c.Limit, [] { return 0; });
        EXPECT_EQ(reserve.Reserve(), c.Reserve) << "limit " << c.Limit;
        EXPECT_EQ(reserve.Threshold(), c.Limit - c.Reserve) << "limit " << c.Limit;
    }
}

// An accepted number below the threshold proves nothing is low and costs no count.
TEST(DescriptorReserve, BelowTheThresholdNothingIsCounted) {
    int counts = 0;
    TDescriptorReserve reserve(300, [&] {
        ++counts;
        return 0;
    });
    const auto now = TClock::now();
    for (int fd = 3; fd < reserve.Threshold(); ++fd) {
        EXPECT_EQ(reserve.ExcessAfterAccept(fd, now), 0);
    }
    EXPECT_EQ(counts, 0);
    EXPECT_FALSE(reserve.Low());
}

// Once low, every accept asks for as many closes as are open beyond the threshold; holes
// that closes left (low numbers) do not end it, a count well below the threshold does.
TEST(DescriptorReserve, WhileLowEveryAcceptClosesWhatIsBeyondTheThreshold) {
    int open = 0;
    TDescriptorReserve reserve(300, [&] { return open; });
    const int threshold = reserve.Threshold(); // 268
    auto now = TClock::now();
    open = threshold + 1;
    EXPECT_EQ(reserve.ExcessAfterAccept(threshold, now), 1);
    EXPECT_TRUE(reserve.Low());
    reserve.Closed(1);
    // The next accept takes the hole the close left: a low number, still counted.
    EXPECT_EQ(reserve.ExcessAfterAccept(40, now + 1ms), 1);
    reserve.Closed(1);
    // Something else took descriptors meanwhile: the next count finds it.
    open = threshold + 10;
    now += TDescriptorReserve::RecountPeriod;
    EXPECT_EQ(reserve.ExcessAfterAccept(41, now), 10);
    reserve.Closed(3); // fewer closed than asked (no more silent ones)
    EXPECT_EQ(reserve.ExcessAfterAccept(42, now + 1ms), 8);
    // Plenty again: low ends only below the threshold less another reserve.
    open = threshold - reserve.Reserve();
    now += TDescriptorReserve::RecountPeriod;
    EXPECT_EQ(reserve.ExcessAfterAccept(43, now), 0);
    EXPECT_TRUE(reserve.Low());
    open = threshold - reserve.Reserve() - 1;
    now += TDescriptorReserve::RecountPeriod;
    EXPECT_EQ(reserve.ExcessAfterAccept(44, now), 0);
    EXPECT_FALSE(reserve.Low());
}

// At EMFILE nothing can be listed (the listing needs a descriptor): the process is taken
// to be at its limit, and the whole reserve is asked back. ENFILE below the threshold still
// asks for one.
TEST(DescriptorReserve, AtTheLimitTheReserveIsAskedBack) {
    TDescriptorReserve uncountable(300, [] { return -1; });
    EXPECT_EQ(uncountable.ExcessAtLimit(TClock::now()), uncountable.Reserve());
    TDescriptorReserve systemFull(300, [] { return 100; });
    EXPECT_EQ(systemFull.ExcessAtLimit(TClock::now()), 1);
}

TEST(DescriptorReserve, CountsItsOwnProcess) {
    const int before = TDescriptorReserve::CountOpenDescriptors();
    ASSERT_GT(before, 2);
    const int extra = ::dup(0);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(TDescriptorReserve::CountOpenDescriptors(), before + 1);
    ::close(extra);
}

} // namespace
} // namespace vexa
