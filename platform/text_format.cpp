/*
 * StrFormat measures the result with one vsnprintf and writes it with a second. FillPlaces copies
 * a format one character at a time, replacing numbered places with the given values.
 */
#include "platform/text_format.h"

#include <cstdarg>
#include <cstdio>

namespace vexa {

std::string StrFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring vsnprintf uses up a va_list, so it works on a copy and the writing call still
    // gets an unused args.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // A result of 0 (empty text) or a negative result (a formatting error) leaves out empty.
    if (needed > 0) {
        // One extra byte for the terminating NUL that vsnprintf always writes; the second resize
        // drops it again.
        out.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<std::size_t>(needed));
    }
    va_end(args);
    return out;
}

std::string FillPlaces(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(format.size());
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            const char next = format[i + 1];
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
            // For a character below '1' the subtraction wraps to a huge value, but the range test
            // below rejects it. Example: with values {"a","b"}, "%2" gives place 1 and becomes
            // "b", while "%3" (place 2, not < 2) is copied as written.
            const std::size_t place = static_cast<std::size_t>(next - '1');
            if (next >= '1' && next <= '9' && place < values.size()) {
                out += values.begin()[place];
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

} // namespace vexa
