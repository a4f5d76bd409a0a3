// Cell texts that the server's grid and the viewer's grid format alike: the gateway number,
// dates, traffic in kilobytes and the operator-name comparison. Plain C++; any bytes give
// some text, never a crash.
#pragma once

#include "platform/datetime.h"

#include <cstdint>
#include <string>
#include <string_view>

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

} // namespace vexa
