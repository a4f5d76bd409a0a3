// The two accept threads: TAcceptInStream puts new gateway connections into free gateway
// slots (pending, 60-second deadline) and TAcceptOutStream new clients into free client
// slots. Both hand the slot to the thread that serves it next. At the open-file limit an
// accept that fails must not wake the loop again at once: the gateway listener first closes
// silent pending connections when it has any, and otherwise, like the client listener, rests
// 100 ms; a listener that is broken leaves the wait set with an error line.
#pragma once

#include "platform/socket_accept.h"
#include "platform/worker_thread.h"
#include "server/net/descriptor_reserve.h"
#include "server/net/pending_order.h"

#include <functional>
#include <netinet/in.h>

namespace vexa {

// Called (without TablesLock) with the slot and descriptor that was just filled.
using THandOver = std::function<void(int slot, int fd)>;

// With TablesLock held: fills a free client slot for a connected descriptor as the client
// port does (unbound, first deadline, the peer's address as ClientIP); -1 when none is free.
// The TLS front places its clients' descriptors through it too, with the real peer.
int PlaceClient(int fd, const sockaddr_in& peer);
// Says on the message panel that no client slot was free.
void ReportClientsFull();

class TAcceptStream : public TWorkerThread {
  public:
    ~TAcceptStream() override;

  protected:
    // listener: a non-blocking listening socket the caller owns and closes after the thread
    // has ended.
    TAcceptStream(std::string name, int listener, THandOver handOver);
    void Pass() override;
    // Fills a slot for the accepted descriptor with TablesLock held; -1 when none is free
    // (the caller then closes the descriptor and reports it).
    virtual int Place(int fd, const sockaddr_in& peer) = 0;
    virtual void ReportFull() = 0;
    // Whether the peer may connect at all; a refused connection is reset at once, before
    // anything is read from it or any slot is taken.
    virtual bool Admits(const sockaddr_in& /*peer*/) { return true; }
    // Descriptors running low: without TablesLock, how many connections to close for the one
    // just accepted (fd), or, with fd -1, for the one that accept could not take (EMFILE,
    // ENFILE). Then, with TablesLock held, Relieve closes up to that many and says how many
    // it closed. A listener that closes nothing leaves both alone.
    virtual int ExcessDescriptors(int /*fd*/) { return 0; }
    virtual int Relieve(int /*count*/) { return 0; }

  private:
    // What a failed accept leaves to the thread: a rest, or a listener no longer watched.
    void NotAccepted(TAcceptOutcome outcome);
    // After EMFILE or ENFILE: true when connections were closed, so that accept may succeed.
    bool FreedDescriptors();

    int Listener;
    THandOver HandOver;
    int EpollFd = -1;
    // The operator has been told that descriptors ran out; cleared by the next accept, so
    // that each shortage is said once.
    bool Starved = false;
};

// On the gateway port, connections that have not identified themselves yet are what a storm
// is made of: when descriptors run low, the oldest of them that have sent nothing make way
// (TDescriptorReserve says when and how many, TPendingOrder which).
class TAcceptInStream final : public TAcceptStream {
  public:
    // openLimit: the open-file limit the reserve is reckoned from (tests pass their own).
    TAcceptInStream(int listener, THandOver handOver,
                    int openLimit = TDescriptorReserve::CurrentLimit());
    ~TAcceptInStream() override;

  protected:
    int Place(int fd, const sockaddr_in& peer) override;
    void ReportFull() override;
    int ExcessDescriptors(int fd) override;
    int Relieve(int count) override;

  private:
    TDescriptorReserve Reserve;
    TPendingOrder Order;
};

class TAcceptOutStream final : public TAcceptStream {
  public:
    TAcceptOutStream(int listener, THandOver handOver);
    ~TAcceptOutStream() override;

  protected:
    int Place(int fd, const sockaddr_in& peer) override;
    void ReportFull() override;
    bool Admits(const sockaddr_in& peer) override;
};

} // namespace vexa
