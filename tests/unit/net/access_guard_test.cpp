// The access guard: refusals counted for a metrics reader, and the lock-out of an address
// that keeps sending wrong keys, with its own clock so that no test waits for it.
#include "server/core/settings.h"
#include "server/net/access_guard.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using TClock = TWrongKeyLimiter::TClock;

// B is a second address next to A, outside the single ServiceAllow address used below; the tests
// use it to show that addresses are kept apart.
constexpr std::uint32_t A = 0x0A000001; // 10.0.0.1
constexpr std::uint32_t B = 0x0A000002;

TEST(WrongKeyLimiter, FiveWrongKeysInAMinuteLockTheAddressOutForTheLockTime) {
    TWrongKeyLimiter limiter;
    const auto t0 = TClock::now();
    // Gives one less than the limit of wrong keys, one second apart; none of them may start a
    // lock-out.
    for (int i = 0; i < TWrongKeyLimiter::WrongKeyLimit - 1; ++i) {
        EXPECT_FALSE(limiter.WrongKey(A, t0 + i * 1s, 300s)) << i;
        EXPECT_FALSE(limiter.LockedOut(A, t0 + i * 1s));
    }
    // The key at t0 + 10s still falls within the minute of the earlier ones, so it reaches the
    // limit, and only this call returns true.
    EXPECT_TRUE(limiter.WrongKey(A, t0 + 10s, 300s)) << "the fifth starts the lock-out";
    EXPECT_TRUE(limiter.LockedOut(A, t0 + 10s));
    EXPECT_FALSE(limiter.LockedOut(B, t0 + 10s)) << "one address does not lock out another";
    // Wrong keys during the lock-out neither extend it nor start it again (told once).
    EXPECT_FALSE(limiter.WrongKey(A, t0 + 20s, 300s));
    // The lock-out starts at the key at t0 + 10s and lasts 300 s, so it ends at 310 s, and that
    // instant is already free; had the key at 20 s extended it, 309 s and 310 s would both be
    // locked.
    EXPECT_TRUE(limiter.LockedOut(A, t0 + 309s));
    EXPECT_FALSE(limiter.LockedOut(A, t0 + 310s));
    // Afterwards the count starts anew.
    EXPECT_FALSE(limiter.WrongKey(A, t0 + 311s, 300s));
    EXPECT_FALSE(limiter.LockedOut(A, t0 + 311s));
}

TEST(WrongKeyLimiter, OnlyMistakesOfTheLastMinuteCountAndARightKeyForgetsThem) {
    TWrongKeyLimiter limiter;
    const auto t0 = TClock::now();
    // One every 20 s: never five within a minute.
    for (int i = 0; i < 10; ++i) {
        // Keys at 0, 20, …, 180 s put at most four into any 60-second span, so the count never
        // reaches the limit.
        EXPECT_FALSE(limiter.WrongKey(A, t0 + i * 20s, 300s)) << i;
    }
    EXPECT_FALSE(limiter.LockedOut(A, t0 + 200s));

    for (int i = 0; i < 4; ++i) {
        limiter.WrongKey(B, t0 + i * 1s, 300s);
    }
    // Four wrong keys were recorded at 0 to 3 s; without this reset, the key at 5 s would be the
    // fifth within a minute.
    limiter.RightKey(B);
    EXPECT_FALSE(limiter.WrongKey(B, t0 + 5s, 300s)) << "the right key cleared the count";
}

TEST(WrongKeyLimiter, TheTableStaysBoundedAndNeverLetsALockedAddressOff) {
    TWrongKeyLimiter limiter;
    const auto t0 = TClock::now();
    for (int i = 0; i < TWrongKeyLimiter::WrongKeyLimit; ++i) {
        limiter.WrongKey(A, t0, 300s);
    }
    ASSERT_TRUE(limiter.LockedOut(A, t0));
    // Twice MaxAddresses new addresses, one wrong key each, force the table to drop entries; the
    // check after each insert keeps it within MaxAddresses throughout.
    for (std::uint32_t n = 0; n < TWrongKeyLimiter::MaxAddresses * 2; ++n) {
        limiter.WrongKey(0x0B000000 + n, t0 + 1s, 300s);
        ASSERT_LE(limiter.Tracked(), TWrongKeyLimiter::MaxAddresses);
    }
    // The entries dropped to make room never included A's active lock-out.
    EXPECT_TRUE(limiter.LockedOut(A, t0 + 2s));
}

class AccessGuardTest : public ::testing::Test {
  protected:
    // AccessGuard() is shared by every test, so its counts and lock-outs are cleared before and
    // after each one; TearDown also publishes default settings, so the allow lists used here do
    // not reach other tests.
    void SetUp() override { AccessGuard().Reset(); }
    void TearDown() override {
        PublishSettings(TSettings{});
        AccessGuard().Reset();
    }
    static void Use(const std::string& body) {
        TIniFile ini;
        ini.LoadFromText("[main]\n" + body);
        PublishSettings(ReadSettings(ini));
    }
};

TEST_F(AccessGuardTest, RefusalsAreCountedByKind) {
    Use("ClientAllow=10.0.0.0/8\nServiceAllow=10.0.0.1\nKeyLockSeconds=60\n");
    TAccessGuard& guard = AccessGuard();
    EXPECT_TRUE(guard.AdmitClient(A));
    EXPECT_FALSE(guard.AdmitClient(0x7F000001));
    EXPECT_FALSE(guard.AdmitClient(0x7F000002));
    EXPECT_EQ(guard.AdmitService(A), TAccessGuard::TServiceVerdict::Admitted);
    EXPECT_EQ(guard.AdmitService(B), TAccessGuard::TServiceVerdict::NotAllowed);

    const auto t0 = TClock::now();
    bool started = false;
    for (int i = 0; i < TWrongKeyLimiter::WrongKeyLimit; ++i) {
        // Every key is given at t0, so the limit is reached at once; started ends up true only
        // once the lock-out begins.
        EXPECT_FALSE(guard.CheckKey(A, false, started, t0));
    }
    EXPECT_TRUE(started);
    // KeyLockSeconds=60 locks A from t0 until t0 + 60s; this refusal is the single LockedOut
    // count.
    EXPECT_EQ(guard.AdmitService(A, t0 + 59s), TAccessGuard::TServiceVerdict::LockedOut);
    EXPECT_EQ(guard.AdmitService(A, t0 + 60s), TAccessGuard::TServiceVerdict::Admitted);
    EXPECT_TRUE(guard.CheckKey(A, true, started, t0 + 60s));
    EXPECT_FALSE(started);

    const TAccessCounts counts = guard.Counts();
    EXPECT_EQ(counts.ClientRefused, 2u);
    EXPECT_EQ(counts.ServiceRefused, 1u);
    EXPECT_EQ(counts.LockedOut, 1u);
    EXPECT_EQ(counts.WrongKeys, 5u);
    // The sum covers 2 client refusals, 1 service refusal and 1 lock-out, which makes 4; the five
    // wrong keys are counted apart from it.
    EXPECT_EQ(counts.RefusedConnections(), 4u);
}

} // namespace
} // namespace vexa
