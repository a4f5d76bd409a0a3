// What the import modules may do to the gateway table while their window is open: check
// and add Ethernet fixed-port connections, set descriptions. Each call takes TablesLock for
// its own bookkeeping only; none ever lets an exception or a bad text reach the module.
#pragma once

#include "common/gate_desc.h"
#include "server/plugins/vexa_plugin_abi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// Result codes of CheckPorts, in the order the checks are made.
enum TCheckPortsResult : int {
    PortsAcceptable = 0,
    PortsEqual = 1,
    ServerPortOutOfRange = 2,
    ServerPortInUse = 3,
    ChannelPortOutOfRange = 4,
    ChannelPortInUse = 5,
    PortsCheckFailed = 255,
};

// The server port a fixed-port row carries in its number: for |Ver| 91..99 (0x90000000)
// and 81..89 (0x80000000) the rest of the number in hexadecimal read as a decimal number
// (0x90020000 -> 20000). Nothing for other rows, and for a number whose rest is not such a
// decimal reading (a damaged row takes no port rather than failing every check).
std::optional<int> RowServerPort(const TGateDesc& row);

// Takes TablesLock. Checks a proposed connection against rows 1..40001, used or not.
int CheckPorts(int serverPort, int channelPort);

// Takes TablesLock; checks and appends under the same hold, so that two modules (or a module
// and the connection dialog) cannot both take a port. Appends row Count + 1 for the server
// port (number 0x9xxxxxxx, type 91, "Eth: <port>", the note in Info2, the channel port when
// positive), marks it changed and sets TabChanged. 0 also when the ports are refused; 255
// when the table is full (40000 rows) or the addition failed. The note is UTF-16; only its
// first 100 characters are kept, in code page 1251.
int AddEthConnection(int serverPort, int channelPort, std::u16string_view note);

// Takes TablesLock. Info1 := description (20 characters) and Info2 := note (100) in every row
// 1..Count with that number; neither Change nor TabChanged is set. 0 when a row matched,
// else 255.
int SetConnectionInfo(std::u16string_view description, std::u16string_view note, std::int64_t idd);

// UTF-16 text to the code page 1251 bytes a row field of `capacity` bytes keeps.
std::string RowFieldText(std::u16string_view text, std::size_t capacity);

// The zero-terminated text a module passed, read up to its terminator or up to maxUnits
// units, whichever comes first: only as much as a field can keep is ever read. Null gives
// an empty text.
std::u16string_view BoundedWideText(const TVexaChar16* text, std::size_t maxUnits);

// The callbacks with the C types handed to Module_ShowWindow. They catch everything.
TVexaProc CheckPortsProc();
TVexaProc AddEthConnectionProc();
TVexaProc SetConnectionInfoProc();

} // namespace vexa
