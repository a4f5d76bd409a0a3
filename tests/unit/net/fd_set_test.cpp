// TFDMax as a poll set: its hard limit, membership by count only, and what PollFDMax reports.
#include "server/net/fd_set.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa {
namespace {

using test_support::TUniqueFd;

// Holds a connected Unix stream pair; if socketpair fails, both ends stay invalid, which the tests
// check through Valid.
struct TSocketPair {
    TUniqueFd A;
    TUniqueFd B;
    TSocketPair() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            A.Reset(fds[0]);
            B.Reset(fds[1]);
        }
    }
};

TEST(FdSet, HoldsAtMostFDMaxCountDescriptors) {
    TFDMax set;
    for (std::size_t i = 1; i <= FDMaxCount; ++i) {
        ASSERT_TRUE(FDSetSetup(static_cast<int>(i), set)) << i;
    }
    EXPECT_EQ(set.Count(), FDMaxCount);
    // The set is full, so the next descriptor is refused and Count stays put; the refused number
    // is not a member either.
    EXPECT_FALSE(FDSetSetup(static_cast<int>(FDMaxCount) + 1, set));
    EXPECT_EQ(set.Count(), FDMaxCount);
    EXPECT_FALSE(FDIsSet(static_cast<int>(FDMaxCount) + 1, set));
    EXPECT_TRUE(FDIsSet(static_cast<int>(FDMaxCount), set));
}

TEST(FdSet, MembershipIsOnlyAmongTheFirstCountEntries) {
    TFDMax set;
    FDSetSetup(5, set);
    FDSetSetup(6, set);
    FDSetSetup(7, set);
    EXPECT_TRUE(FDIsSet(6, set));

    // After FDZero the old entries are still in the array but no longer members.
    FDZero(set);
    EXPECT_EQ(set.Count(), 0u);
    EXPECT_FALSE(FDIsSet(5, set));
    FDSetSetup(8, set);
    EXPECT_TRUE(FDIsSet(8, set));
    EXPECT_FALSE(FDIsSet(6, set));
    EXPECT_FALSE(FDIsSet(7, set));
    // The new member overwrote entry 0, and Descriptor(1) gives -1 even though the array still
    // holds 6 there.
    EXPECT_EQ(set.Descriptor(0), 8);
    EXPECT_EQ(set.Descriptor(1), -1);
}

TEST(FdSet, NoSocketIsNeverAdded) {
    TFDMax set;
    // 0 is treated as no socket, just like a negative number.
    EXPECT_FALSE(FDSetSetup(0, set));
    EXPECT_FALSE(FDSetSetup(-1, set));
    EXPECT_EQ(set.Count(), 0u);
    EXPECT_FALSE(FDIsSet(0, set));
}

TEST(FdSet, PollReportsOnlyTheReadableDescriptors) {
    TSocketPair quiet;
    TSocketPair talking;
    ASSERT_TRUE(quiet.A.Valid() && talking.A.Valid());
    TFDMax set;
    FDSetSetup(quiet.A.Get(), set);
    FDSetSetup(talking.A.Get(), set);
    // Starts with a leftover entry to show that PollFDMax clears ready before it fills it.
    std::vector<int> ready{42};

    // With timeout 0 the call returns at once, and neither socket has data yet.
    EXPECT_EQ(PollFDMax(set, 0, ready), 0);
    EXPECT_TRUE(ready.empty());

    ASSERT_EQ(::write(talking.B.Get(), "x", 1), 1);
    EXPECT_EQ(PollFDMax(set, 5000, ready), 1);
    EXPECT_EQ(ready, std::vector<int>{talking.A.Get()});

    // A peer that went away counts as ready: recv will tell the caller.
    quiet.B.Reset();
    // The closed peer makes quiet.A ready as well; ready lists members in the order they were
    // added to the set.
    EXPECT_EQ(PollFDMax(set, 5000, ready), 2);
    EXPECT_EQ(ready, (std::vector<int>{quiet.A.Get(), talking.A.Get()}));
}

TEST(FdSet, ADescriptorClosedBehindTheSetsBackIsReported) {
    TSocketPair pair;
    ASSERT_TRUE(pair.A.Valid());
    TFDMax set;
    // Release takes the number out of TUniqueFd so that it is closed only once, by hand below,
    // leaving a closed number in the set.
    const int stale = pair.A.Release();
    FDSetSetup(stale, set);
    ::close(stale);
    std::vector<int> ready;
    EXPECT_EQ(PollFDMax(set, 0, ready), 1);
    EXPECT_EQ(ready, std::vector<int>{stale});
}

} // namespace
} // namespace vexa
