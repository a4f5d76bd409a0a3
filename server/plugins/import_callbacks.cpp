// The import modules' callbacks over RegTable. The modules are our own, but they run code
// we do not control at this boundary: texts are read bounded, results are codes, and no
// exception leaves a callback.
#include "server/plugins/import_callbacks.h"

#include "common/gateway_number.h"
#include "platform/codepage.h"
#include "platform/text_format.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <cstdlib>

namespace vexa {
namespace {

// Ports below 1025 are refused for both the server and the channel. 65535 is the largest value a
// 16-bit port field holds, so the uint16 casts in AddEthConnection never truncate a port that has
// passed the check.
constexpr int FirstPort = 1025;
constexpr int LastPort = 65535;
constexpr std::int32_t EthernetConnectionVer = 91;

bool InPortRange(int port) {
    return port >= FirstPort && port <= LastPort;
}

// A row occupies a port through either of its two channel port fields or through the server port
// encoded in its number. A row with no decodable server port is matched on its two fields alone.
bool PortUsedByRow(const TGateDesc& row, int port) {
    if (row.PortNum1 == port || row.PortNum2 == port) {
        return true;
    }
    const auto serverPort = RowServerPort(row);
    return serverPort && *serverPort == port;
}

// Caller holds TablesLock.
bool PortUsed(int port) {
    // Scans every row from 1 to LastRow without regard to Count, so rows beyond the current count
    // still hold their ports.
    for (int r = 1; r <= LastRow; ++r) {
        if (PortUsedByRow(RegTable[r], port)) {
            return true;
        }
    }
    return false;
}

// Caller holds TablesLock.
int CheckPortsLocked(int serverPort, int channelPort) {
    // The checks run in the enum's order and the first failure wins. (20000, 20000) gives
    // PortsEqual before any range check, (80, 20000) gives ServerPortOutOfRange, and (20000, 0) is
    // accepted once 20000 is free, because a channel port of zero or below means there is none.
    if (serverPort == channelPort) {
        return PortsEqual;
    }
    if (!InPortRange(serverPort)) {
        return ServerPortOutOfRange;
    }
    if (PortUsed(serverPort)) {
        return ServerPortInUse;
    }
    if (channelPort <= 0) {
        return PortsAcceptable;
    }
    if (!InPortRange(channelPort)) {
        return ChannelPortOutOfRange;
    }
    if (PortUsed(channelPort)) {
        return ChannelPortInUse;
    }
    return PortsAcceptable;
}

// A CP1251 character is one byte and a UTF-16 unit gives at most one character, so twice
// the field's length covers every surrogate pair the field could keep.
constexpr std::size_t UnitsFor(std::size_t capacity) {
    // For a 100-byte field such as Info2, this allows 200 units to be read.
    return capacity * 2;
}

} // namespace

std::optional<int> RowServerPort(const TGateDesc& row) {
    // Decodes the port from the row's type and number only; the channel port fields are not
    // consulted.
    return FixedRowPort(row.Ver, row.IDD);
}

int CheckPorts(int serverPort, int channelPort) {
    // TTablesGuard is built inside the try, so a failure to take the lock also returns
    // PortsCheckFailed rather than escaping into the module.
    try {
        TTablesGuard guard;
        return CheckPortsLocked(serverPort, channelPort);
    } catch (...) {
        return PortsCheckFailed;
    }
}

std::string RowFieldText(std::u16string_view text, std::size_t capacity) {
    // The text is converted before it is truncated. CP1251 gives one byte per character, so
    // cutting at capacity bytes never splits a character, and a 150-character note keeps its first
    // 100.
    std::string bytes = Utf8ToCp1251(Utf16ToUtf8(text));
    if (bytes.size() > capacity) {
        bytes.resize(capacity);
    }
    return bytes;
}

std::u16string_view BoundedWideText(const TVexaChar16* text, std::size_t maxUnits) {
    if (!text) {
        return {};
    }
    // Never reads text[maxUnits], and the terminator is not part of the result. A text with no
    // terminator within the bound is cut at maxUnits units.
    std::size_t n = 0;
    while (n < maxUnits && text[n] != 0) {
        ++n;
    }
    return {text, n};
}

int AddEthConnection(int serverPort, int channelPort, std::u16string_view note) {
    try {
        // Converted before the lock is taken, so the conversion does not lengthen the hold on
        // TablesLock.
        const std::string noteBytes = RowFieldText(note, decltype(TGateDesc::Info2)::Capacity);
        TTablesGuard guard;
        // Refused ports are reported as 0, just like success; the module can learn the reason only
        // through CheckPorts.
        if (CheckPortsLocked(serverPort, channelPort) != PortsAcceptable) {
            return 0;
        }
        // Rows are appended only below 40000, so the table never holds a row that Count()
        // cannot reach.
        if (Count() >= MaxRowCount) {
            return 255;
        }
        const int row = AppendClearedRow();
        TGateDesc& desc = RegTable[row];
        // The server port is known to lie in 1025..65535 here, so the 16-bit cast is exact.
        RenumberRow(row, static_cast<std::int64_t>(FixedPortIdd(
                             TFixedPortKind::Ethernet, static_cast<std::uint16_t>(serverPort))));
        desc.Ver = EthernetConnectionVer;
        // The channel port is stored only when positive, and by now it has passed the same range
        // and use checks as the server port.
        if (channelPort > 0) {
            desc.PortNum1 = static_cast<std::uint16_t>(channelPort);
            desc.PortUse1 = 0;
        }
        desc.IMEI.Assign(StrFormat("Eth: %d", serverPort));
        desc.Row = static_cast<std::uint16_t>(row);
        desc.Info2.Assign(noteBytes);
        desc.Change = 1;
        TabChanged.store(true);
        NoteRowStates();
        return 0;
    } catch (...) {
        return 255;
    }
}

int SetConnectionInfo(std::u16string_view description, std::u16string_view note, std::int64_t idd) {
    // Every row with that number is updated, not just the first. result starts at 255 and becomes
    // 0 on the first match; an exception leaves it at whatever it had reached.
    int result = 255;
    try {
        const std::string descriptionBytes =
            RowFieldText(description, decltype(TGateDesc::Info1)::Capacity);
        const std::string noteBytes = RowFieldText(note, decltype(TGateDesc::Info2)::Capacity);
        TTablesGuard guard;
        const int count = Count();
        for (int r = 1; r <= count; ++r) {
            if (RegTable[r].IDD == idd) {
                RegTable[r].Info1.Assign(descriptionBytes);
                RegTable[r].Info2.Assign(noteBytes);
                // Shown at the next display tick, not at the next sort.
                RegTable[r].Change = 1;
                TabChanged.store(true);
                result = 0;
            }
        }
    } catch (...) {
    }
    return result;
}

namespace {

extern "C" {

std::int32_t CheckPortsTrampoline(std::int32_t serverPort, std::int32_t channelPort) {
    // Takes and returns fixed-width C integers; the int32 values convert to int without loss.
    return CheckPorts(serverPort, channelPort);
}

std::int32_t AddEthConnectionTrampoline(std::int32_t serverPort, std::int32_t channelPort,
                                        const TVexaChar16* note) {
    try {
        // The module's pointer is read only up to twice the field's capacity, so an unterminated
        // text cannot make the server read beyond what Info2 could keep. Exceptions from the
        // conversion are caught here as well.
        return AddEthConnection(
            serverPort, channelPort,
            BoundedWideText(note, UnitsFor(decltype(TGateDesc::Info2)::Capacity)));
    } catch (...) {
        return 255;
    }
}

std::int32_t SetConnectionInfoTrampoline(const TVexaChar16* description, const TVexaChar16* note,
                                         std::int64_t idd) {
    try {
        return SetConnectionInfo(
            BoundedWideText(description, UnitsFor(decltype(TGateDesc::Info1)::Capacity)),
            BoundedWideText(note, UnitsFor(decltype(TGateDesc::Info2)::Capacity)), idd);
    } catch (...) {
        return 255;
    }
}

} // extern "C"

// The C types the module casts the callbacks back to.
constexpr TVexaCheckPorts CheckPortsEntry = CheckPortsTrampoline;
// Initialising these typed constants makes any trampoline whose signature drifts from its ABI type
// fail to compile.
constexpr TVexaAddEthConnection AddEthConnectionEntry = AddEthConnectionTrampoline;
constexpr TVexaSetConnectionInfo SetConnectionInfoEntry = SetConnectionInfoTrampoline;

} // namespace

TVexaProc CheckPortsProc() {
    // The module receives an untyped pointer and must cast it back to TVexaCheckPorts before
    // calling it.
    return reinterpret_cast<TVexaProc>(CheckPortsEntry);
}

TVexaProc AddEthConnectionProc() {
    return reinterpret_cast<TVexaProc>(AddEthConnectionEntry);
}

TVexaProc SetConnectionInfoProc() {
    return reinterpret_cast<TVexaProc>(SetConnectionInfoEntry);
}

} // namespace vexa
