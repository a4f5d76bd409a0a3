// Cell texts that the server's grid and the viewer's grid format alike: the gateway number,
// dates, traffic in kilobytes and the operator-name comparison. Plain C++; any bytes give
// some text, never a crash.
#pragma once

#include "platform/codepage.h"
#include "platform/datetime.h"
#include "platform/short_string.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// `IDD` as at least 8 upper-case hexadecimal digits (the 64-bit pattern, so a negative
// number shows all 16 digits rather than a minus sign).
std::string GateNumberText(std::int64_t idd);
// "dd.MM.yyyy HH:mm:ss"; empty unless the time is after 0 (NaN is not).
std::string GridDateTimeText(TDateTime t);
// Bytes / 1024 with exactly three decimals, rounded half away from zero, with the given
// decimal separator and, when groupSeparator is not empty, thousands grouped by it. Exact
// for every 32-bit count.
std::string TrafficText(std::uint32_t bytes, std::string_view decimalSeparator,
                        std::string_view groupSeparator = {});
// Equal after upper-casing the ASCII letters a-z on both sides; other bytes (Cyrillic in
// code page 1251) must match exactly.
bool EqualUpperLatin(std::string_view a, std::string_view b);

// How a column's cells are aligned.
enum class TCellAlign { Left, Centre, Right };

// A short string of a row (code page 1251) as UTF-8; its length is already clamped.
template <std::size_t N>
std::string ShortText(const TShortString<N>& s) {
    return Cp1251ToUtf8(s.View());
}

// Operator names in the order they are tried, held in code page 1251 as rows hold them.
class TOperatorNames {
  public:
    explicit TOperatorNames(std::span<const std::string_view> utf8Names);
    // The position of the first name equal to `oper` by EqualUpperLatin; -1 for none.
    int Find(std::string_view oper) const;

  private:
    std::vector<std::string> Names;
};

} // namespace vexa
