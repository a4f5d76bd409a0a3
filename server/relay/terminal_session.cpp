// The terminal's core operations. The watched slot is re-checked under TablesLock on every
// use: a slot freed (and perhaps taken by another connection) since the terminal was
// opened never receives the operator's text.
#include "server/relay/terminal_session.h"

#include "common/gateway_number.h"
#include "platform/clock.h"
#include "server/net/taps.h"
#include "server/relay/gateway_slots.h"
#include "server/tables/tables.h"

#include <charconv>
#include <cstdint>

namespace vexa {

std::optional<std::int64_t> ParseGatewayText(std::string_view text) {
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 16);
    // from_chars takes a leading '-'; a number is digits only.
    if (error != std::errc() || stop != end || text.front() == '-' || value == 0 ||
        value > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

std::string TerminalCaption(std::int64_t idd) {
    return IddText(static_cast<std::uint64_t>(idd));
}

std::optional<std::string_view> CommandModeText(int ver) {
    if (ver < 10) {
        return "***COMMIT CONFIG***";
    }
    if (ver < 20) {
        return "+++";
    }
    return std::nullopt;
}

std::optional<std::string_view> LastInputLine(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    const std::size_t breakAt = input.find_last_of('\n');
    std::string_view line = breakAt == std::string_view::npos ? input : input.substr(breakAt + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

std::string OperatorLine(std::string_view text, TDateTime time) {
    std::string line = "<- ";
    line += FormatTime(time);
    line += ": ";
    line += text;
    return line;
}

TTerminalSession::~TTerminalSession() {
    Close();
}

bool TTerminalSession::OpenLocked() const {
    if (Slot < 0 || Slot >= InSlotCount) {
        return false;
    }
    const TSocketsIn& gate = SocketsIn[static_cast<std::size_t>(Slot)];
    return gate.Use && gate.IDD == Idd && gate.Terminal;
}

bool TTerminalSession::Open(std::int64_t idd) {
    TTablesGuard guard;
    const int slot = FirstInSlotOfIDD(idd);
    if (slot < 0 || slot >= InSlotCount) {
        return false;
    }
    if (OpenLocked()) {
        SocketsIn[static_cast<std::size_t>(Slot)].Terminal = false;
    }
    Slot = slot;
    Idd = idd;
    SocketsIn[static_cast<std::size_t>(slot)].Terminal = true;
    // Under TablesLock, which every relay thread holds while it adds a line: what waits now
    // came from the old slot, and everything added from here on comes from the new one.
    Queue.Clear();
    return true;
}

void TTerminalSession::Close() {
    TTablesGuard guard;
    if (OpenLocked()) {
        SocketsIn[static_cast<std::size_t>(Slot)].Terminal = false;
    }
    Slot = -1;
    Queue.Clear();
}

bool TTerminalSession::IsOpen() const {
    TTablesGuard guard;
    return OpenLocked();
}

std::int64_t TTerminalSession::Gateway() const {
    TTablesGuard guard;
    return Idd;
}

bool TTerminalSession::SendLocked(std::string_view text, bool addCR) {
    if (!OpenLocked()) {
        return false;
    }
    const TSocketsIn& gate = SocketsIn[static_cast<std::size_t>(Slot)];
    // A fixed-port slot whose device has gone waits on its listener: nothing to send to.
    if (!gate.Pending) {
        (void)SendToGatewaySlot(Slot, EncodeSendStr(text, addCR, false));
    }
    return true;
}

std::optional<std::string> TTerminalSession::SendLine(std::string_view input) {
    const auto line = LastInputLine(input);
    if (!line) {
        return std::nullopt;
    }
    {
        TTablesGuard guard;
        if (!SendLocked(*line, true)) {
            return std::nullopt;
        }
    }
    return OperatorLine(*line, Now());
}

std::optional<std::string> TTerminalSession::CommandMode() {
    std::optional<std::string_view> text;
    {
        TTablesGuard guard;
        if (!OpenLocked()) {
            return std::nullopt;
        }
        text = CommandModeText(SocketsIn[static_cast<std::size_t>(Slot)].Ver);
        if (!text || !SendLocked(*text, false)) {
            return std::nullopt;
        }
    }
    return OperatorLine(*text, Now());
}

} // namespace vexa
