// The two tiers of run-time checks: a bug stops a checked build and is reported once per place
// in a user's build; a warning is reported once per place in every build.
#include "platform/run_checks.h"

#include <gtest/gtest.h>
#include <string>

namespace vexa {
namespace {

void WarnIf(bool condition) {
    VEXA_WARN_ON(condition);
}

void BugIf(bool condition) {
    VEXA_BUG_ON(condition);
}

std::size_t Lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(RunChecks, AWarningIsReportedOncePerPlaceAndAPassedCheckNever) {
    testing::internal::CaptureStderr();
    WarnIf(false);
    WarnIf(true);
    WarnIf(true);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Lines(text), 1u) << text;
    EXPECT_NE(text.find("warning: condition"), std::string::npos) << text;
    EXPECT_NE(text.find("run_checks_test.cpp"), std::string::npos) << text;
}

TEST(RunChecks, ABugStopsACheckedBuildAndIsReportedInAUsersBuild) {
    testing::internal::CaptureStderr();
    BugIf(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if constexpr (CheckedBuild) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(BugIf(true), "bug: condition at .*run_checks_test.cpp");
    } else {
        testing::internal::CaptureStderr();
        BugIf(true);
        BugIf(true);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Lines(text), 1u) << text;
        EXPECT_NE(text.find("bug: condition"), std::string::npos) << text;
    }
}

TEST(RunChecks, ACostlyCheckIsEvaluatedInCheckedBuildsOnly) {
    int evaluated = 0;
    VEXA_CHECKED_BUG_ON(++evaluated < 0);
    EXPECT_EQ(evaluated, CheckedBuild ? 1 : 0);
}

} // namespace
} // namespace vexa
