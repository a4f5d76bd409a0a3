// The log senders: up to LogSenderCount connections that stream the gateway list to viewers,
// every row first and then, each refresh, the rows the display tick marked as changed. Rows
// are copied under TablesLock and sent with it released; a sender never sleeps in steps,
// never waits on a silent peer for ever, and never outlives the TLogSenders that runs it.
#pragma once

#include "common/exchange_codec.h"
#include "common/gate_desc.h"
#include "common/package.h"
#include "platform/datetime.h"
#include "platform/worker_thread.h"
#include "server/tables/change_marks.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vexa {

class TLogSenders;

// One connection's sender: the thread that serves entry IndexID of LogSenders. It owns its
// socket from the moment it is created and closes it when the connection is over or the
// owner stops; then it frees its entry (change map included) as its very last step.
class TSendLogs final : public TWorkerThread {
  public:
    TSendLogs(TLogSenders& owner, int indexId, int socket, std::chrono::milliseconds refreshInt);
    // Stop(): a sender still running closes its connection first.
    ~TSendLogs() override;

    const int IndexID;
    const std::chrono::milliseconds RefreshInt;

  private:
    // The frame's steps, on the thread.
    // The header of every row message; the silence limit starts.
    void Begin() override;
    // The rows to send, sent; then the receive that tells a closed peer; then the wait for
    // the next refresh.
    void Pass() override;
    void AfterFailedPass() override;
    // Closes the socket and frees the entry.
    void Finish() override;

    struct TRowCopy {
        std::uint16_t Count;
        std::uint16_t Index;
        TGateDesc Row;
    };

    void SendRows();
    void ReceiveStep();
    // Ends the thread when the connection is over, otherwise waits the refresh interval
    // (cut short by Stop()).
    void RestUntilRefresh();
    // The whole frame or nothing usable: false ends the connection.
    bool SendFrame(std::span<const std::uint8_t> wire);
    // Waits (bounded) until the socket may take more; reads what the peer sends meanwhile.
    // False when the peer is gone.
    bool WaitWritable();
    void CloseSocket();
    void RefreshDeadline();

    TLogSenders& Owner;
    int Socket;
    // Only the thread touches these once it runs.
    bool Active = true;
    bool SendAll = true;
    TDateTime Deadline = 0;
    std::vector<int> Rows;
    std::vector<TRowCopy> Chunk;
    std::array<std::uint8_t, FrameHeaderSize + GateRowMessageSize> Content{};
    std::vector<std::uint8_t> Wire;
};

// LogSenders, the table of entries, and the threads that serve them. The server's life owns
// one, calls Start() once the tables are loaded and Stop() on exit.
class TLogSenders {
  public:
    static constexpr std::chrono::milliseconds DefaultRefresh{2000};
    // The silence limit: a send that makes no progress for this long after the last row
    // sent or the last bytes received ends the connection.
    static constexpr double SilenceSeconds = 120;

    explicit TLogSenders(std::chrono::milliseconds refresh = DefaultRefresh);
    // Stop().
    ~TLogSenders();
    TLogSenders(const TLogSenders&) = delete;
    TLogSenders& operator=(const TLogSenders&) = delete;

    // Makes this the table that TakeLogSender fills. False when another one is installed.
    bool Start();
    // TakeLogSender refuses from now on; every sender ends at once (a blocked send within
    // its poll step), closes its socket and frees its entry; returns when all have ended.
    // Never call it with TablesLock held: the senders need the lock to finish.
    void Stop();

    // Whether entry (0..LogSenderCount-1) serves a connection: taken and not yet freed.
    bool Active(int entry) const;
    int ActiveCount() const;

  private:
    struct TEntry {
        std::atomic<bool> Active{false};
        std::unique_ptr<TSendLogs> Sender;
    };

    // TakeLogSender's work, with the installation lock held and TablesLock not held.
    bool Take(int fd);
    bool Stopping() const { return StopFlag.load(std::memory_order_acquire); }
    // The sender's last step, with TablesLock held.
    void Release(int entry);

    const std::chrono::milliseconds Refresh;
    std::array<TEntry, LogSenderCount> Entries;
    std::atomic<bool> StopFlag{false};

    friend class TSendLogs;
    friend bool TakeLogSender(int fd);
};

// Hands a connection that asked for the gateway list to the first free log-sender entry:
// the entry is marked active with every row to be sent, the sender thread starts and owns
// fd from then on (it is taken out of every slot thread's watch set here). Any thread,
// WITHOUT TablesLock held: it takes the lock for a moment and never waits on the network.
// False, and fd left to the caller untouched, when all entries are taken, no TLogSenders is
// started, fd is no socket or no thread can be made.
bool TakeLogSender(int fd);

} // namespace vexa
