// TServerExchange: the viewer's connection to one server. It connects to the server's gateway
// port, asks for the gateway list with the access key, and keeps a copy of every row that
// the server's log sender streams, in the order the numbers first arrived. It never sleeps
// in steps: it waits in poll() for data, the next ping or its stop; every wait ends at once
// when it is told to end. Rows, count and state change only under ExchangeLock, and the
// window reads them only through the snapshot functions.
#pragma once

#include "common/gate_desc.h"
#include "common/package.h"
#include "platform/datetime.h"
#include "platform/worker_thread.h"
#include "viewer/exchange/exchange_requests.h"
#include "viewer/exchange/viewer_settings.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexa {

// Desc.State: not connected, or connecting and retrying.
inline constexpr std::uint8_t DescStateConnecting = 3;
// Desc.State: connected and the list request has been sent.
inline constexpr std::uint8_t DescStateRequested = 4;

inline constexpr std::string_view LocalServerIP = "127.0.0.1";

// What is known of a server and its gateways.
struct TServerDesc {
    std::uint8_t State = DescStateConnecting;
    std::string IP{LocalServerIP};
    std::int32_t Port = DefaultPortNumber;
    std::string AccessPassword;
    // The server's Count from the last row message; -1 before the first one and after a
    // reset.
    std::int32_t GPRSGateCount = -1;
    // One row per gateway number, in the order the numbers first arrived.
    std::vector<TGateDesc> GPRSGates;
};

// A copy of what the window shows, taken under ExchangeLock.
struct TExchangeSnapshot {
    std::uint8_t State = DescStateConnecting;
    std::int32_t GPRSGateCount = -1;
    std::vector<TGateDesc> GPRSGates;
};

// The loading progress without the rows: rows held of GPRSGateCount.
struct TExchangeProgress {
    std::uint8_t State = DescStateConnecting;
    std::int32_t GPRSGateCount = -1;
    std::size_t Held = 0;
};

// What ProcessingPackage did with one checked frame.
enum class TPackageResult : int {
    Ignored = 0, // not a row message for us (other command, first word not 1, too short)
    Stored = 1,  // the count was taken and the row, if any, stored
    Reset = 2,   // the list no longer matches the server's: emptied, the connection must go
};

struct TExchangeTimings {
    // The pause after a failed connect or request: 101 steps of 50 ms.
    int RetryWaitMs = 101 * 50;
    // A connect that neither succeeds nor fails in this time is given up (then retried).
    int ConnectTimeoutMs = 5000;
};

class TServerExchange final : public TWorkerThread {
  public:
    // The interval after the last frame sent or received at which a ping goes out.
    static constexpr double PingSeconds = 5;

    // A suspended entry: State 3, GPRSGateCount -1, no rows. Throws std::system_error when
    // no eventfd can be had.
    TServerExchange(std::string ip, std::int32_t port, std::string accessPassword,
                    TExchangeTimings timings = {});
    // Stop().
    ~TServerExchange() override;

    // Start() starts the loop (a second call does nothing); Terminate() tells it to end and
    // wakes every wait it is in; WaitFor() waits until it has ended.

    // Set while the loop runs.
    bool InProgress() const { return InProgressFlag.load(std::memory_order_acquire); }
    // When the next ping is due.
    TDateTime PingDT() const { return PingTime.load(std::memory_order_acquire); }

    // Fixed at construction; read without the lock.
    const std::string& IP() const { return Desc.IP; }
    std::int32_t Port() const { return Desc.Port; }
    const std::string& AccessPassword() const { return Desc.AccessPassword; }

    // Copies of the guarded part of Desc, taken under ExchangeLock. The second form reuses
    // the caller's buffer (a window that refreshes 40000 rows need not allocate each time).
    TExchangeSnapshot Snapshot() const;
    void Snapshot(TExchangeSnapshot& out) const;
    TExchangeProgress Progress() const;
    // Where the row of a number is held, from the index beside the rows.
    std::optional<std::size_t> PositionOf(std::int64_t idd) const;
    // The index names every held row at its position and nothing else (a self-check for
    // tests and fuzzing).
    bool IndexConsistent() const;

    // The steps of the loop. The ones that use the receive state or PingDT belong to the
    // thread: call them from outside only while it does not run (tests, fuzzing).

    // TCP connect to address:port (dotted IPv4), left in non-blocking mode. False (socket
    // -1) when refused, timed out, unaddressable or told to end meanwhile.
    bool ConnectToServer(int& socket, const std::string& address, std::int32_t port);
    // Closes the socket when it is one and sets it to -1.
    static void DisconnectFromServer(int& socket);
    // Sends the list request or a ping; on success the next ping is due in PingSeconds.
    bool SendRequest(int socket, TRequestType type);
    // One checked frame (header and data, no checksum) from the server.
    TPackageResult ProcessingPackage(std::span<const std::uint8_t> content);
    // Received bytes through the frame receiver; each checked frame goes to
    // ProcessingPackage. False when one of them reset the list: the bytes after it are
    // dropped with the receive state, and the caller must drop the connection.
    bool FeedBytes(std::span<const std::uint8_t> bytes);

  private:
    // The frame's steps, on the thread.
    void Begin() override;
    // One connection: connect, ask for the list, then read and ping until it ends. A
    // connection that cannot be made or asked waits the retry pause.
    void Pass() override;
    // Out of memory or no socket to be had: this connection is lost, the next attempt starts
    // afresh after the usual pause.
    void AfterFailedPass() override;
    void Finish() override;

    // Step 6 of the loop: reads and pings until the connection ends, the list is reset or
    // the thread is told to end; then disconnects and clears the receive state.
    void ReceivePackage(int& socket);
    void SetState(std::uint8_t state);
    // Milliseconds until PingDT, 0 when due, at most a second: the clock may be moved (by
    // a test, or a change of the system time), so the wait is measured again.
    int PingWaitMs();
    // Empties the rows and the index (ExchangeLock held).
    void ClearRows();

    const TExchangeTimings Timings;
    // State, GPRSGateCount, GPRSGates and GateIndex are guarded by ExchangeLock.
    TServerDesc Desc;
    std::unordered_map<std::int64_t, std::size_t> GateIndex;

    TPackage Package;
    TPackage::THandler Handler;
    bool ResetSeen = false; // set by Handler during FeedBytes

    std::atomic<TDateTime> PingTime{0};
    std::atomic<bool> InProgressFlag{false};
    int Socket = -1; // the connection, the thread's own
};

// FillFields' entry: the server at address (dotted IPv4) and port with the access key, not
// started. The local form is 127.0.0.1.
std::unique_ptr<TServerExchange> MakeServerEntry(std::string address, std::int32_t port,
                                                 std::string accessKey,
                                                 TExchangeTimings timings = {});
std::unique_ptr<TServerExchange> MakeLocalServerEntry(std::int32_t port, std::string accessKey,
                                                      TExchangeTimings timings = {});

// Tells every entry's thread to end, waits until none runs, and frees them all.
void StopServerExchanges(std::vector<std::unique_ptr<TServerExchange>>& entries);

} // namespace vexa
