/*
 * Reports a failed check: a bug in a checked build prints its place, flushes and aborts; anything
 * else prints one bug or warning line, only at its place's first failure.
 */
#include "platform/run_checks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vexa {

void CheckFailed(bool bug, bool firstAtPlace, const char* condition, const char* file, int line) {
    if (bug && CheckedBuild) {
        std::fprintf(stderr, "%s: bug: %s at %s:%d\n", program_invocation_short_name, condition,
                     file, line);
        std::fflush(stderr);
        std::abort();
    }
    if (firstAtPlace) {
        std::fprintf(stderr, "%s: %s: %s at %s:%d\n", program_invocation_short_name,
                     bug ? "bug" : "warning", condition, file, line);
    }
}

} // namespace vexa
