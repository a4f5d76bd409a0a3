// The operator's terminal on one connected gateway: which slot it watches (that slot's
// Terminal flag makes the relay copy its traffic here), the lines on their way to the window,
// and the text the operator sends. What is typed goes through the gateway connection's
// output queue like every other send to it, so it never lands inside a half-sent packet and
// is never lost to a full socket. Nothing here touches a widget.
#pragma once

#include "platform/datetime.h"
#include "server/core/terminal_lines.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// The number shown in the grid's number column, read back: 1 to 16 hexadecimal digits and
// nothing else. Nothing for any other text and for 0 (no gateway has it).
std::optional<std::int64_t> ParseGatewayText(std::string_view text);
// The window's caption: the number as 8 upper-case hexadecimal digits.
std::string TerminalCaption(std::int64_t idd);
// What asks a gateway of type code ver for its command mode: "***COMMIT CONFIG***" below
// 10, "+++" for 10 to 19, nothing from 20 on (those gateways have no such request).
std::optional<std::string_view> CommandModeText(int ver);
// The last line of what the operator typed: the text after the last line break (a CR
// before it dropped). Nothing when input is empty.
std::optional<std::string_view> LastInputLine(std::string_view input);
// The list's line for text the operator sent: "<- ", the time "HH:mm:ss", ": ", the text.
std::string OperatorLine(std::string_view text, TDateTime time);

// One terminal (the server has one window for it). The slot and the number are guarded by
// TablesLock; every method takes that lock itself unless it says otherwise, so none may be
// called with it held.
class TTerminalSession {
  public:
    TTerminalSession() = default;
    // Leaves the watched slot's flag cleared.
    ~TTerminalSession();
    TTerminalSession(const TTerminalSession&) = delete;
    TTerminalSession& operator=(const TTerminalSession&) = delete;

    // Attaches to the first gateway slot 0..41999 in use with number idd: the slot watched
    // before loses its Terminal flag, this one gets it, and lines still waiting from the
    // old one are dropped. False when no slot has the number (the gateway is not
    // connected): then nothing changes, an open session stays as it was.
    bool Open(std::int64_t idd);
    // Clears the watched slot's flag (when it still watches that connection).
    void Close();
    // The watched slot still holds the connection it was opened on: in use, with the
    // number, with the flag set. Freeing the slot ends the session (the flag is cleared).
    bool IsOpen() const;
    // The number last opened (0 before the first Open).
    std::int64_t Gateway() const;

    // Sends the last line of input with a carriage return, in code page 1251. Returns the
    // operator's list line, or nothing when nothing was sent (empty input, session ended).
    // A send that fails is not reported: the relay sees the connection gone by itself.
    std::optional<std::string> SendLine(std::string_view input);
    // Sends the command-mode request of the gateway's type code (no carriage return, code
    // page 1251). Returns the operator's list line, or nothing (type 20 and above, session
    // ended).
    std::optional<std::string> CommandMode();

    // The relay threads' lines for the window. Cleared under TablesLock whenever the
    // watched slot changes, so no line of one gateway shows in another's list.
    TTerminalLines& Lines() { return Queue; }

  private:
    bool OpenLocked() const; // TablesLock held
    // Sends text to the watched gateway; false when the session has ended.
    bool SendLocked(std::string_view text, bool addCR);

    int Slot = -1;
    std::int64_t Idd = 0;
    TTerminalLines Queue;
};

} // namespace vexa
