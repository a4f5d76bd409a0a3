// The key that the viewer and the service tools send with their list and log requests, and
// that the server compares. The historic key is in every copy of this program and of the
// older tools, so it proves nothing about the requester; an installation that wants the
// gateway list kept to itself sets a key of its own (AccessKey) in both settings files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// What every tool sent before keys of their own existed; still the default of both
// programs, so that those tools keep working where nobody chose a key.
inline constexpr std::string_view HistoricAccessKey = "062C7BA0C7D741770A0D1902EF8B56DE";
inline constexpr std::size_t AccessKeyLength = 32;

static_assert(HistoricAccessKey.size() == AccessKeyLength);

// A key as an operator wrote it: exactly 32 hexadecimal digits, blanks around them allowed,
// returned in upper case (the form on the wire). Nothing for any other text.
std::optional<std::string> AccessKeyFromText(std::string_view text);

// A new key of 32 upper-case hexadecimal digits from the system's random source. Nothing
// when that source cannot be read: a key made up from anything weaker would not be one.
std::optional<std::string> NewAccessKey();

} // namespace vexa
