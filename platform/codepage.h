// Code page conversions. Records and files keep code page 1251 bytes (they are formats);
// people see UTF-8. Invalid UTF-8 never throws: it becomes '?'.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

// CP1251 bytes to UTF-8 text.
std::string Cp1251ToUtf8(std::string_view bytes);
// UTF-8 text to CP1251 bytes; characters without a CP1251 form become '?'.
std::string Utf8ToCp1251(std::string_view text);

// Appends the UTF-8 form of a code point (invalid code points become U+FFFD).
void AppendUtf8(std::string& out, char32_t codePoint);
// Decodes UTF-8 into code points; each invalid byte yields U+FFFD.
std::u32string Utf8ToCodePoints(std::string_view text);

// UTF-16 code units (as carried by text fields on the wire) to and from UTF-8.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

} // namespace vexa
