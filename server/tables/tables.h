// The live state of the server: gateway slots, client slots, gateway rows and their minute
// maps, with the descriptor and number indexes kept beside them. Every access to these
// arrays and indexes holds TablesLock; nothing here blocks, waits or locks by itself.
#pragma once

#include "common/gate_desc.h"
#include "platform/datetime.h"
#include "platform/short_string.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <span>
#include <type_traits>

namespace vexa {

// Gateway and client slots 0..41999 are handed out; index 42000 exists and stays free.
inline constexpr int InSlotCount = 42000;
inline constexpr int InSlotTotal = InSlotCount + 1;
inline constexpr int OutSlotCount = 42000;
inline constexpr int OutSlotTotal = OutSlotCount + 1;
// Rows 0..40001; row 0 is the header holding Count, rows are appended while Count < 40000.
inline constexpr int RowTotal = 40002;
inline constexpr int LastRow = RowTotal - 1;
inline constexpr int MaxRowCount = 40000;
inline constexpr int ClientSocketCount = 11;
inline constexpr int MinuteWordCount = 23;
// PacketType of a row that has seen no packet since it was reset or loaded.
inline constexpr std::uint32_t ResetPacketType = 0xFFFF0000u;

// One live gateway-side connection. Sockets is written only through SetInSocket.
struct TSocketsIn {
    int Sockets;      // TCP socket; for a UDP gateway the shared SockUDP
    int ListenSocket; // fixed-port Ethernet listener; Sockets falls back to it
    int ClientSockets[ClientSocketCount];
    bool Use;
    std::int64_t IDD;
    std::uint8_t Channel;
    TShortString<50> Info; // "ICCID: ..." or "LAN IP: ..."
    std::uint8_t RSSI;
    TDateTime ConnectTime;
    TDateTime TimeOut; // the slot is closed once now is later
    bool Pending;      // not served by the gateway-side relay yet
    // The peer has sent bytes while pending (a service frame that left it waiting): such a
    // connection is never closed to free descriptors for new ones.
    bool HeardFrom;
    std::uint32_t TrafficIn;
    std::uint32_t TrafficOut;
    std::int32_t PacketType;
    std::int32_t Ver; // the gateway's type code (3, 11, 21, 31, 91 ...), not a version
    bool Terminal;    // the operator's terminal window is attached
    TShortString<32> Oper;
    bool Identified;
    bool Transparent;
    bool SyncFlag;
    std::int32_t Temperature;
    std::uint8_t Option;
    std::int32_t TimeOutSec;
    bool UDP;
    sockaddr_in Addr;
};

// One live client connection. Sockets is written only through SetOutSocket.
struct TSocketsOut {
    int Sockets;
    int GateSocket; // Sockets of the bound gateway slot at binding time; 0 = not bound
    bool Use;
    // Number of the wanted gateway, or a state marker: 0 nothing received yet,
    // 0xFFFFFFFE a query was answered, 0xFFFFFFFD a type-code query was answered.
    std::int64_t IDD;
    std::uint8_t Channel;
    TShortString<32> ClientName;
    TShortString<32> ClientIP;
    TDateTime ConnectTime;
    TDateTime TimeOut;
    bool Handshake;        // the first message has not been handled yet
    std::int32_t Ver;      // the bound gateway's type code (how its packets are wrapped)
    std::int32_t GateSlot; // bound SocketsIn index, -1 = none
};

// Zero-filled static storage must be a valid empty slot.
static_assert(std::is_trivially_copyable_v<TSocketsIn> &&
              std::is_trivially_copyable_v<TSocketsOut>);

// The minute map of one row, the record of the daily minute file. Its fields are all 8
// bytes wide, so the natural layout has no padding; it is kept unpacked so that the words
// can be referenced and spanned without misaligned access.
struct TMinuteRow {
    std::int64_t IDD;
    std::uint64_t Minutes[MinuteWordCount]; // minute m is bit m % 64 of word m / 64
};
static_assert(sizeof(TMinuteRow) == 192);
static_assert(offsetof(TMinuteRow, IDD) == 0);
static_assert(offsetof(TMinuteRow, Minutes) == 8);
static_assert(std::is_standard_layout_v<TMinuteRow> && std::is_trivially_copyable_v<TMinuteRow>);

// Guards everything declared below. Held for the bookkeeping of a pass, never across a
// wait, a resolve, a connect, a plug-in call or the writing of a whole file.
//
// Who works on the tables (the name each thread carries in the process list):
//   main loop (the program's own)  start-up, timers, Start/Stop, the display tick's
//                                  compaction, the connection dialog and import callbacks
//   AcceptInStream, AcceptOutStream  accept on the gateway and client ports; hand slots on
//   AcceptRegistrationIn           identifies new gateways and serves service commands
//   ReciveInStream (relay loop)    both directions of every identified gateway and bound
//                                  client; owns the slots it was handed until it frees them
//   ReciveInStream (UDP reader)    the UDP gateways' datagrams ("UdpReader" in the metrics)
//   OutputWriter                   bytes queued for slow readers; frees a peer that took
//                                  nothing for its timeout
//   AcceptMultiStream, AcceptInMultiStream  channel ports and fixed-port devices
//   ThruChannelAccept/Receive/Send the through channel (its own slots, under ThruBusy)
//   SyncTab                        rows follow the slots once a second
//   SendLogs, SendInfo, the general-list writer  read rows for the viewer and reports
//   SocketCloser                   closes what the others hand it (TablesLock is its guard)
// A slot belongs to the thread whose watch set holds it; any thread may free a slot under
// the lock, and the owner sees that at its next event (it checks Sockets again).
//
// Lock order, outer first: TablesLock, SendLock, OutputLock, then the leaves (ThruBusy,
// DataLogLock, the slot watchers' set locks, ErrorTextLock, the terminal's line queue). Nothing
// takes TablesLock while holding any of the others.
extern std::mutex TablesLock;

// TablesLock held: the slots' deadlines (TimeOut, in the local time of Now()) move by as much
// as Now() jumped since the last look - the clock set by hand or by time synchronisation,
// daylight saving - so that what is left of each stays what it was. Without it a clock put
// forward closes every connection early at once, and one put back keeps dead ones open.
// Changes of Now() of less than a second are left alone.
void FollowClockSteps();

// Holds TablesLock for a scope: `TTablesGuard guard;`. Whoever holds it sees the deadlines
// on the clock as it stands.
class TTablesGuard {
  public:
    TTablesGuard() : Lock(TablesLock) { FollowClockSteps(); }
    // Lets go before the end of the scope (a pass that goes on to plug-in calls).
    void Unlock() { Lock.unlock(); }

  private:
    std::unique_lock<std::mutex> Lock;
};

extern std::array<TSocketsIn, InSlotTotal> SocketsIn;
extern std::array<TSocketsOut, OutSlotTotal> SocketsOut;
// RegTable[r].IDD (r >= 1) is written only through SetRowIDD, or in bulk followed by
// RebuildRowIndex.
extern std::array<TGateDesc, RowTotal> RegTable;
extern std::array<TMinuteRow, RowTotal> MinuteTab;

// The shared UDP socket of the UDP gateways, 0 = none. Written only through SetSockUDP;
// a slot holding it is never closed by InitInSocket and never found by InSlotOfSocket.
extern std::atomic<int> SockUDP;
void SetSockUDP(int fd);

// Rows in use, 1..Count(): RegTable[0].Row, clamped to MaxRowCount so that a header read
// from a damaged file can never make a loop over the rows run off the table.
int Count();
void SetCount(int count);

// --- Indexes beside the tables -------------------------------------------------------
// Descriptor -> slot for both slot tables and number -> rows for RegTable. They stay right
// only when SocketsIn[i].Sockets, SocketsOut[i].Sockets and RegTable[r].IDD are written
// through these setters (or rebuilt after a bulk change). Descriptors 0, negative values
// and SockUDP are not indexed; IDD 0 (no gateway) is not indexed.
void SetInSocket(int slot, int fd);
void SetOutSocket(int slot, int fd);
void SetRowIDD(int row, std::int64_t idd);

// Lowest gateway slot 0..42000 whose Sockets is fd; -1 when none, for fd <= 0 and for
// SockUDP (datagrams are matched by number and address, not by descriptor).
int InSlotOfSocket(int fd);
// Lowest client slot 0..42000 whose Sockets is fd; -1 when none or fd <= 0.
int OutSlotOfSocket(int fd);
// Lowest row 1..40001 whose IDD is idd (several rows may share a number); -1 when none
// and for 0. Callers that look only at rows 1..Count() compare the result with Count().
int FirstRowOfIDD(std::int64_t idd);

// Lowest slot at or above from whose Sockets is 0, or -1.
int NextFreeInSlot(int from);
int NextFreeOutSlot(int from);

// Number -> slot lookups for binding and for duplicate gateways. Whoever gives a slot a
// number (registration, binding) tells the index with NoteInIDD / NoteOutIDD; freeing a
// slot needs no call. The lookups return the lowest slot with Use set and that number,
// other than except, or -1 (and for number 0).
void NoteInIDD(int slot, std::int64_t idd);
void NoteOutIDD(int slot, std::int64_t idd);
int FirstInSlotOfIDD(std::int64_t idd, int except = -1);
int FirstOutSlotOfIDD(std::int64_t idd, int except = -1);

// After writing many rows at once (loading a file, compaction) or many slots at once.
void RebuildRowIndex();
void RebuildSlotIndexes();
// Debug check: the indexes equal what a full scan of the tables gives.
bool IndexesConsistent();

// Clears every table, index and SockUDP (tests; process start is zero already).
void ResetTables();

// --- Reset operations -----------------------------------------------------------------
// All of these are called WITH TablesLock held by the caller's pass; none of them locks.
// Descriptors are closed through DisconnectSocket, which never blocks.

// Frees gateway slot num (0..42000): closes its socket (never SockUDP) and listener, each
// descriptor once, frees its attached clients (found through the descriptor index), clears
// the slot and closes the terminal window when attached. ConnectTime, Option, TimeOutSec,
// UDP and Addr stay until the slot is filled again. TOperatorView::CloseTerminal is called
// with TablesLock held, so a view must only queue the close there.
void InitInSocket(int num);
// Frees client slot num (0..42000): clears the client columns of the first row with its
// IDD (when positive), sends the offline notice when that row's |Ver| is 17 and the client
// is bound, closes the socket, detaches it from every gateway slot in use and clears the
// slot (GateSlot -1). A slot without a socket detaches nothing.
void InitOutSocket(int num);
// The 32-bit number by which a client slot addresses its gateway in '&' packets, by the
// slot's Ver: 13, 14 and 19 the low 32 bits of IDD (these gateways read raw numbers);
// 16 GateSocket << 16 | the low 16 bits of the client's own socket; any other type the
// decimal reading of IDD, or its low 32 bits when its hexadecimal text is not decimal.
std::uint32_t ClientNumber(const TSocketsOut& client);
// The 11-byte offline notice: '&', number (most significant byte first), F0 00 01 01, CRC16
// of bytes 0..8 high byte first.
std::array<std::uint8_t, 11> OffLineNotice(std::uint32_t number);
// Sends the offline notice to client slot num through the tables' sender, result ignored.
// Called by InitOutSocket just before it closes the socket.
void SendClientOffLine(int num);

// Writes the client columns of a row from client slot `client` (null: no client, the
// columns emptied): ClientIP, ClientName, ClientConnectTime, and ClientUseTime as the time
// of the client's last message (its TimeOut less clientTimeOutSeconds). True when a column
// the grid shows (all but ClientUseTime) changed; the caller sets Change.
bool ShowRowClient(TGateDesc& row, const TSocketsOut* client, double clientTimeOutSeconds);
// Resets row num (0..40001) keeping Info1, Info2, PortNum1 and PortNum2.
void InitRegTable(int num);
// Appends a row after Count() and returns it: cleared first (rows above Count are meant to
// be clear, but a damaged file may have left bytes), its minute map empty. The caller has
// made sure that Count() < MaxRowCount.
int AppendClearedRow();
// Gives row a (new) number. Its minute map goes with the number: under another number the
// day's minutes start empty, so that the minute file never files a gateway's minutes
// under the number the row had before (or under 0, for a new row).
void RenumberRow(int row, std::int64_t idd);
// Closes the channel-port listeners of row num; the port numbers stay.
void InitMultiSocket(int num);
// Removes the row shown on grid row gridRow (one removal; the caller repeats it on the
// same line for each selected line): frees the first gateway slot with the row's IDD,
// closes the row's channel ports, moves the rows behind it and their minute maps up one
// place, renumbers Row, clears every row above the new Count and keeps the number index
// right. TabChanged is cleared meanwhile and set at the end. False when no row 1..Count()
// shows that grid row.
bool RemoveRow(int gridRow);

// Lowest free gateway slot 0..41999 (Sockets 0, or its TimeOut has passed), or -1.
int FindFreeInSlot();
// Lowest client slot 0..41999 with Use clear, or -1.
int FindFreeOutSlot();

// Where the offline notice goes: the relay installs its output queues, so that the notice
// follows whatever still waits for the client. nullptr restores one non-blocking send.
using TTableSender = void (*)(int fd, std::span<const std::uint8_t> bytes);
void SetTablesSender(TTableSender sender);

// Test seam: where the reset operations hand descriptors to be closed. nullptr restores
// DisconnectSocket.
using TTableSocketCloser = void (*)(int fd);
void SetTablesSocketCloser(TTableSocketCloser closer);

} // namespace vexa
