// Two tiers of run-time checks for our own invariants (never for outside input, which gets
// its own outcome where it is read). VEXA_BUG_ON: something that cannot happen unless our
// code is wrong; checked builds (the sanitizer builds) stop at once with where it happened,
// users' builds write one line to stderr per place and go on, as the server must keep
// relaying. VEXA_WARN_ON: unexpected but survivable; one line per place in every build.
// VEXA_CHECKED_BUG_ON: a bug check too costly for users' builds (a full scan of a table),
// evaluated in checked builds only.
#pragma once

#include <atomic>

#ifndef VEXA_CHECKED_BUILD
#define VEXA_CHECKED_BUILD 0
#endif

namespace vexa {

inline constexpr bool CheckedBuild = VEXA_CHECKED_BUILD != 0;

// Reports a failed check. A bug in a checked build aborts; everything else is written to
// stderr once per place (firstAtPlace: no line was written for this place yet).
void CheckFailed(bool bug, bool firstAtPlace, const char* condition, const char* file, int line);

} // namespace vexa

#define VEXA_RUN_CHECK_(bug, condition)                                                            \
    do {                                                                                           \
        if (condition) [[unlikely]] {                                                              \
            static std::atomic_flag vexaCheckReported_;                                            \
            ::vexa::CheckFailed(bug, !vexaCheckReported_.test_and_set(), #condition, __FILE__,     \
                                __LINE__);                                                         \
        }                                                                                          \
    } while (false)

#define VEXA_BUG_ON(condition) VEXA_RUN_CHECK_(true, condition)
#define VEXA_WARN_ON(condition) VEXA_RUN_CHECK_(false, condition)
#define VEXA_CHECKED_BUG_ON(condition)                                                             \
    do {                                                                                           \
        if constexpr (::vexa::CheckedBuild) {                                                      \
            VEXA_BUG_ON(condition);                                                                \
        }                                                                                          \
    } while (false)
