// Every byte the server sends to a gateway or a client goes through here: straight into the
// socket while nothing waits for that connection, behind the waiting bytes otherwise, so that
// no reply ever lands inside a half-sent packet and no short send loses a tail. The output
// writer thread sends what waits once the reader takes it. A sender whose destination holds
// too much is held back (its reading stops) until the destination has taken most of it; when
// all connections together hold too much, every sender is held back. Nothing here blocks: a
// send that cannot go out now waits in memory, never in a system call.
#pragma once

#include "platform/worker_thread.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vexa {

// Which table a connection's slot is in, or the through channel's reader.
enum class TPeerKind : std::uint8_t { Gateway = 0, Client = 1, Thru = 2 };
inline constexpr int PeerKindCount = 3;

enum class TSendOutcome {
    Sent,      // everything went out now
    Queued,    // the rest waits for the writer
    Congested, // queued, and the destination or the whole server holds too much: the
               // caller holds its source back (WaitForRoom)
    Failed,    // the connection is gone; the caller frees it as before
};

// Per destination: above High its senders stop, below Low they go on. Chosen from the
// relay benchmark (bench/README.md): kernel buffers on a busy link already hold megabytes,
// so a quarter megabyte of our own is enough to keep a fast reader busy.
inline constexpr std::size_t PeerHighWater = 256 * 1024;
inline constexpr std::size_t PeerLowWater = 64 * 1024;

// All of these are called with TablesLock held.

// Sends bytes to fd, the connection of a slot of the given kind (Gateway or Client), after
// whatever waits for it. A peer that takes nothing for its timeout (the gateway's TimeOutSec,
// the client timeout) is closed by the writer, and what waited for it is dropped.
TSendOutcome SendToPeer(TPeerKind kind, int fd, std::span<const std::uint8_t> bytes);
// Bytes waiting for fd.
std::size_t QueuedFor(int fd);
// The whole server holds more than OutputLimit: senders stop before they read.
bool OutputOverLimit();
// The source (a slot of kind with descriptor fd, or the through channel) has stopped reading:
// it is given back to its thread (through the resumer of its kind) once destFd holds less
// than PeerLowWater (or is gone) - and, when destFd < 0 or the whole server was over its
// limit, once everything queued is under three quarters of the limit.
void WaitForRoom(int destFd, TPeerKind kind, int slot, int fd);

// Gives a held-back source its reading again (TSlotThread::Hand, or a wake). Set and cleared
// with TablesLock held; called by the writer with TablesLock held, after the source's
// deadline was moved past the time it was held back.
using TSourceResumer = std::function<void(int slot, int fd)>;
void SetSourceResumer(TPeerKind kind, TSourceResumer resumer);

// Any thread: bytes waiting in all queues and at the closer.
std::size_t QueuedBytes();

// Installs the queues behind DisconnectSocket (what waits is sent before the close) and
// behind the tables' offline notice. Idempotent.
void InstallOutputHooks();

// The output writer: waits until connections with waiting bytes can take more and sends it;
// once a second closes the peers that took nothing for their timeout. Only one runs; it
// lives as long as the services do.
class TOutputWriter final : public TWorkerThread {
  public:
    TOutputWriter();
    ~TOutputWriter() override;

  protected:
    void Pass() override;

  private:
    std::chrono::steady_clock::time_point NextCheck{};
};

// Tests: with TablesLock held, one round of sends for every waiting connection and of the
// checks the writer makes once a second.
void FlushOutputsForTest();
// Tests: drops every queue and held-back source.
void ResetOutputs();

} // namespace vexa
