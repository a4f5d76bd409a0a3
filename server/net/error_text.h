// ErrorText: the error lines of the worker threads, collected until the general list
// writer flushes them to "ErrorThread.tmp". Any thread may append; it never blocks for
// longer than a string append and never grows without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexa {

// Kept in memory at most; lines that would go beyond are dropped until the text is taken,
// so a pass that fails over and over while nothing writes the file cannot eat the memory.
inline constexpr std::size_t ErrorTextLimit = 1u << 20;

// Appends a line exactly as given (callers end it with CR LF).
void AppendErrorText(std::string_view line);
// Returns everything collected so far and empties it.
std::string TakeErrorText();

} // namespace vexa
