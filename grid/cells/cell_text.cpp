// Shared cell texts. Integers only where a value is shown, so that every libc gives the
// same digits.
#include "grid/cells/cell_text.h"

#include "platform/text_format.h"

namespace vexa {
namespace {

// Only the 26 ASCII lower-case letters change. Every other byte comes back unchanged, including
// code page 1251 letters and bytes that are negative in a signed char.
char UpperLatin(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A separator goes before each digit whose count of remaining digits is a multiple of three, so
// 1234567 with " " becomes "1 234 567". An empty separator returns the plain digits.
std::string Grouped(std::uint64_t value, std::string_view groupSeparator) {
    std::string digits = std::to_string(value);
    if (groupSeparator.empty()) {
        return digits;
    }
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            text += groupSeparator;
        }
        text += digits[i];
    }
    return text;
}

} // namespace

std::string GateNumberText(std::int64_t idd) {
    return StrFormat("%08llX", static_cast<unsigned long long>(idd));
}

std::string GridDateTimeText(TDateTime t) {
    return t > 0 ? FormatDateTime(t) : std::string{};
}

// Worked example: 1536 bytes gives (1536000 + 512) / 1024 = 1500 thousandths, shown as "1", the
// separator and "500". The 64-bit product cannot overflow for any 32-bit count.
std::string TrafficText(std::uint32_t bytes, std::string_view decimalSeparator,
                        std::string_view groupSeparator) {
    // Thousandths of a kilobyte, half away from zero.
    const std::uint64_t milli = (std::uint64_t{bytes} * 1000 + 512) / 1024;
    std::string text = Grouped(milli / 1000, groupSeparator);
    text += decimalSeparator;
    text += StrFormat("%03llu", static_cast<unsigned long long>(milli % 1000));
    return text;
}

bool EqualUpperLatin(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpperLatin(a[i]) != UpperLatin(b[i])) {
            return false;
        }
    }
    return true;
}

TOperatorNames::TOperatorNames(std::span<const std::string_view> utf8Names) {
    for (std::string_view name : utf8Names) {
        Names.push_back(Utf8ToCp1251(name));
    }
}

// The scan is linear, so when two names are equal only the earlier position is ever returned.
int TOperatorNames::Find(std::string_view oper) const {
    for (std::size_t i = 0; i < Names.size(); ++i) {
        if (EqualUpperLatin(oper, Names[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace vexa
