// Terminal tap, data log and SendStr. Outside bytes are only ever formatted, never
// interpreted; the data log file name is built from the number and the date alone.
#include "server/net/taps.h"

#include "common/gateway_number.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "server/core/operator_view.h"
#include "server/core/settings.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vexa {

std::atomic<bool> TerminalHex{false};
std::atomic<bool> TerminalRaw{false};
std::mutex DataLogLock;

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

void AppendHexBytes(std::string& out, std::span<const std::uint8_t> bytes) {
    out.reserve(out.size() + bytes.size() * 3);
    for (const std::uint8_t b : bytes) {
        out.push_back(HexDigits[b >> 4]);
        out.push_back(HexDigits[b & 0x0F]);
        out.push_back(' ');
    }
}

char32_t TerminalCharacter(std::uint8_t b) {
    if (b < 32) {
        return U' ';
    }
    if (b <= 127) {
        return b;
    }
    if (b <= 175) {
        return static_cast<char32_t>(b + 912);
    }
    if (b <= 223) {
        return U'\u007F';
    }
    return static_cast<char32_t>(b + 864);
}

std::span<const std::uint8_t> FirstBytes(std::span<const std::uint8_t> buf, std::size_t len) {
    return buf.first(std::min(len, buf.size()));
}

constexpr char32_t NumeroSign = U'\u2116';
constexpr char32_t CapitalIo = U'\u0401';
constexpr char32_t SmallIo = U'\u0451';
constexpr char32_t CapitalA = U'\u0410';
constexpr char32_t SmallYa = U'\u044F';

std::uint8_t Cp866Byte(char32_t c) {
    if (c <= 127) {
        return static_cast<std::uint8_t>(c);
    }
    if (c == NumeroSign) {
        return 'N';
    }
    if (c >= CapitalA && c <= SmallYa) {
        unsigned value = static_cast<unsigned>(c) - 912;
        if (value >= 176 && value <= 207) {
            value += 48;
        }
        return static_cast<std::uint8_t>(value);
    }
    if (c == CapitalIo) {
        return 0xF0;
    }
    if (c == SmallIo) {
        return 0xF1;
    }
    return '?';
}

} // namespace

std::string RenderTerminalBytes(std::span<const std::uint8_t> bytes, bool hex) {
    std::string out;
    if (hex) {
        AppendHexBytes(out, bytes);
        return out;
    }
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        AppendUtf8(out, TerminalCharacter(b));
    }
    return out;
}

std::string TerminalLine(std::span<const std::uint8_t> bytes, int direction, TDateTime time,
                         bool hex) {
    std::string line = direction == DirectionToGateway ? "G<-Vexa " : "G->Vexa ";
    line += FormatTime(time);
    line += ": ";
    line += RenderTerminalBytes(bytes, hex);
    return line;
}

void SendTerm(std::span<const std::uint8_t> buf, int direction, std::size_t len) {
    View().AddTerminalLine(TerminalLine(FirstBytes(buf, len), direction, Now(),
                                        TerminalHex.load(std::memory_order_relaxed)));
}

std::string DataLogLine(std::span<const std::uint8_t> bytes, int direction, TDateTime time) {
    std::string line = direction == DirectionToGateway ? "G<-Vexa;[" : "G->Vexa;[";
    line += FormatTime(time);
    line += "]; ";
    AppendHexBytes(line, bytes);
    return line;
}

std::filesystem::path DataLogPath(std::uint64_t idd, TDateTime time) {
    return Paths().Join("gate-" + IddText(idd) + "_" + FormatDate(time) + ".log");
}

bool SendFileLog(std::span<const std::uint8_t> buf, std::uint64_t idd, int direction,
                 std::size_t len) {
    // One reading of the clock for both the file's day and the line's time, so a block
    // written at midnight never lands in one day's file with the next day's time.
    const TDateTime now = Now();
    // CR LF as the file has always had: these logs are read with the same tools whatever
    // system wrote them, and every Linux viewer shows CR LF lines correctly.
    std::string line = DataLogLine(FirstBytes(buf, len), direction, now);
    line += "\r\n";
    const std::filesystem::path path = DataLogPath(idd, now);
    std::lock_guard lock(DataLogLock);
    return AppendToFileRotated(path, line, DataLogLimit);
}

bool IsDataLogName(std::string_view fileName) {
    // "gate-" + 8 hexadecimal digits + "_" + "dd.MM.yyyy" + ".log", maybe + ".1".
    constexpr std::string_view Prefix = "gate-";
    constexpr std::size_t Length = 28;
    if (fileName.size() == Length + 2 && fileName.ends_with(".log.1")) {
        fileName.remove_suffix(2);
    }
    if (fileName.size() != Length || !fileName.starts_with(Prefix) || !fileName.ends_with(".log") ||
        fileName[13] != '_') {
        return false;
    }
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    return std::all_of(fileName.begin() + 5, fileName.begin() + 13, isHex);
}

int PruneDataLogs(std::filesystem::file_time_type now) {
    namespace fs = std::filesystem;
    const auto oldest = now - std::chrono::hours(24 * DataLogKeepDays);
    std::vector<fs::path> doomed;
    std::error_code error;
    for (fs::directory_iterator it(Paths().Home(), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code fileError;
        if (!IsDataLogName(it->path().filename().string()) || !it->is_regular_file(fileError)) {
            continue;
        }
        const auto written = it->last_write_time(fileError);
        if (!fileError && written < oldest) {
            doomed.push_back(it->path());
        }
    }
    // The relay may be appending to today's file meanwhile; that one is never this old.
    int removed = 0;
    for (const fs::path& path : doomed) {
        std::error_code removeError;
        if (fs::remove(path, removeError)) {
            ++removed;
        }
    }
    return removed;
}

bool IsLoggedGateway(std::uint64_t idd) {
    // Number 0 is "no gateway" (a slot not identified yet), never the logged one.
    return idd != 0 && static_cast<std::uint64_t>(LoggedGateway.load()) == idd;
}

std::vector<std::uint8_t> EncodeSendStr(std::string_view utf8Text, bool addCR, bool cp866) {
    std::vector<std::uint8_t> out;
    const std::size_t textLimit = addCR ? SendStrLimit - 1 : SendStrLimit;
    if (cp866) {
        for (const char32_t c : Utf8ToCodePoints(utf8Text)) {
            if (out.size() == textLimit) {
                break;
            }
            out.push_back(Cp866Byte(c));
        }
    } else {
        // Code page 1251 proper: for А..я this is exactly "lowered by 848", and Ё, ё, № and
        // the other characters of the code page get their own bytes instead of '?'.
        const std::string bytes = Utf8ToCp1251(utf8Text);
        for (const char c : bytes) {
            if (out.size() == textLimit) {
                break;
            }
            out.push_back(c == '\0' ? ' ' : static_cast<std::uint8_t>(c));
        }
    }
    if (addCR) {
        out.push_back(0x0D);
    }
    return out;
}

long SendStr(int socket, std::string_view text, bool addCR, bool cp866) {
    if (!IsSocket(socket)) {
        errno = EBADF;
        return -1;
    }
    return SendBytes(socket, EncodeSendStr(text, addCR, cp866));
}

} // namespace vexa
