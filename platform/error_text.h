// ErrorText: the error lines of the program's threads, collected until the general list
// writer flushes them to "ErrorThread.tmp". Any thread may append; it never blocks for
// longer than a string append and never grows without bound.
#pragma once

#include "platform/datetime.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa {

// Kept in memory at most; lines that would go beyond are dropped until the text is taken,
// so a pass that fails over and over while nothing writes the file cannot eat the memory.
inline constexpr std::size_t ErrorTextLimit = 1u << 20;

// How a thread's error line writes its moment.
using TTimeText = std::string (*)(TDateTime);

// Appends a line exactly as given (callers end it with CR LF).
void AppendErrorText(std::string_view line);
// Returns everything collected so far and empties it.
std::string TakeErrorText();
// Lines appended since the process started, those dropped beyond the limit included.
std::uint64_t ErrorLineCount();

// The one error line of a thread: "[" + Now() as timeText writes it + "]: " + threadName +
// " Error" + CR LF. threadName is the thread's name without its leading T ("SyncTab"). Never
// throws: out of memory the line is lost, and the thread that wrote it is not.
void AppendThreadError(std::string_view threadName, TTimeText timeText = FormatDateTime) noexcept;

} // namespace vexa
