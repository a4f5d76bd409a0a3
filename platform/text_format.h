// printf-style formatting into std::string (g++ 12 has no <format>). The format attribute
// lets -Wformat check every call against its arguments.
#pragma once

#include <string>

namespace vexa {

std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace vexa
