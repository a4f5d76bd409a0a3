// The two diagnostic taps on the relay: the terminal (one gateway's traffic shown to the
// operator, and text typed back to it) and the per-gateway data log (every block of one
// gateway, in hexadecimal, in a daily file). A tap never fails the relay: a write that
// cannot be done is dropped, and nothing here reads past the bytes it is given.
#pragma once

#include "platform/datetime.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// Direction of a block: 0 came from the gateway, 1 goes to the gateway.
inline constexpr int DirectionFromGateway = 0;
inline constexpr int DirectionToGateway = 1;

// The terminal window's choices, read by the relay threads: "HEX" chosen in "Представление
// данных", and the "Только данные" check box (the gateway side then shows only the data
// items, the client side the raw block).
extern std::atomic<bool> TerminalHex;
extern std::atomic<bool> TerminalRaw;

// Serialises writes of the data log. Lock order: SendLock before DataLogLock (the client
// side writes the log while it holds SendLock); never take SendLock while holding this.
extern std::mutex DataLogLock;

// Text mode: bytes below 32 as a space, 32..127 as that character, 128..175 as U+(b+912),
// 176..223 as U+007F, 224..255 as U+(b+864) (code page 866 letters). Hex mode: "XX " per
// byte, upper case. The result is UTF-8.
std::string RenderTerminalBytes(std::span<const std::uint8_t> bytes, bool hex);
// "G<-Vexa " (to the gateway) or "G->Vexa " (from it), the time "HH:mm:ss", ": ", the bytes.
std::string TerminalLine(std::span<const std::uint8_t> bytes, int direction, TDateTime time,
                         bool hex);
// Adds the terminal line of the first len bytes of buf (at most buf.size()) to the view,
// rendered as TerminalHex says.
void SendTerm(std::span<const std::uint8_t> buf, int direction, std::size_t len);

// "G<-Vexa;[" or "G->Vexa;[", the time, "]; ", then "XX " per byte; no line end.
std::string DataLogLine(std::span<const std::uint8_t> bytes, int direction, TDateTime time);
// The data log file of a gateway for the day of `time`, in the installation folder:
// "gate-" + 8 upper-case hexadecimal digits + "_" + "dd.MM.yyyy" + ".log".
std::filesystem::path DataLogPath(std::uint64_t idd, TDateTime time);
// A day's data log grows to this size at most: the line that would take it beyond first
// moves it to the same name + ".1" (replacing the older one), so a gateway that talks all
// day keeps its latest traffic in at most twice this.
inline constexpr std::int64_t DataLogLimit = 32 << 20;
// Data logs whose last write is older than this are deleted by PruneDataLogs.
inline constexpr int DataLogKeepDays = 31;

// Appends the line of the first len bytes of buf (at most buf.size()) and CR LF to the
// gateway's data log of today, under DataLogLock, rotating it at DataLogLimit. False when
// the file could not be written; the line is then lost and nothing else happens.
bool SendFileLog(std::span<const std::uint8_t> buf, std::uint64_t idd, int direction,
                 std::size_t len);
// True for the names DataLogPath gives and their rotated ".1" copies.
bool IsDataLogName(std::string_view fileName);
// Deletes the data logs in the installation folder last written more than DataLogKeepDays
// before now. Returns how many went; files it cannot delete stay for the next call.
int PruneDataLogs(std::filesystem::file_time_type now);
// True when the data log is switched on (RecordLogEnabled) and idd is the logged gateway
// (RecordLogGate converted back from its decimal reading).
bool IsLoggedGateway(std::uint64_t idd);

// The longest text SendStr sends, carriage return included.
inline constexpr std::size_t SendStrLimit = 1023;
// UTF-8 text to the bytes a modem expects. Cp866: "№" -> 'N', А..я lowered by 912 and
// р..я then raised by 48, Ё -> 0xF0, ё -> 0xF1. Otherwise code page 1251 (А..я lowered by
// 848), with character 0 sent as a space. Characters of neither code page, and bytes that
// are not UTF-8, become '?'. addCR appends 0x0D; the text is cut so that the whole,
// carriage return included, is at most SendStrLimit bytes.
std::vector<std::uint8_t> EncodeSendStr(std::string_view utf8Text, bool addCR, bool cp866);
// Sends EncodeSendStr(...) in one send on socket, past any output queue. Returns what
// SendBytes returns; -1 with EBADF for socket <= 0. Never for a served gateway or client:
// bytes still queued for it would be overtaken, and a full socket would cut the text. Their
// text goes through SendToGatewaySlot (the terminal's TTerminalSession does so).
long SendStr(int socket, std::string_view text, bool addCR, bool cp866);

} // namespace vexa
