// printf-style formatting into std::string (g++ 12 has no <format>). The format attribute
// lets -Wformat check every call against its arguments.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vexa {

std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text from a language file with numbered places: "%1" becomes values[0], "%2" values[1]
// and so on up to "%9"; "%%" is one "%". Such a format is never handed to printf: a place
// without a value, and every other character, stays as written.
std::string FillPlaces(std::string_view format, std::initializer_list<std::string_view> values);

} // namespace vexa
