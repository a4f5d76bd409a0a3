// The two accept threads: TAcceptInStream puts new gateway connections into free gateway
// slots (pending, 60-second deadline) and TAcceptOutStream new clients into free client
// slots. Both hand the slot to the thread that serves it next. At the open-file limit an
// accept that fails must not wake the loop again at once: the listener rests 100 ms; a
// listener that is broken leaves the wait set with an error line.
#pragma once

#include "platform/socket_accept.h"
#include "platform/worker_thread.h"

#include <functional>
#include <netinet/in.h>

namespace vexa {

// Called (without TablesLock) with the slot and descriptor that was just filled.
using THandOver = std::function<void(int slot, int fd)>;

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

  private:
    // What a failed accept leaves to the thread: a rest, or a listener no longer watched.
    void NotAccepted(TAcceptOutcome outcome);

    int Listener;
    THandOver HandOver;
    int EpollFd = -1;
};

class TAcceptInStream final : public TAcceptStream {
  public:
    TAcceptInStream(int listener, THandOver handOver);
    ~TAcceptInStream() override;

  protected:
    int Place(int fd, const sockaddr_in& peer) override;
    void ReportFull() override;
};

class TAcceptOutStream final : public TAcceptStream {
  public:
    TAcceptOutStream(int listener, THandOver handOver);
    ~TAcceptOutStream() override;

  protected:
    int Place(int fd, const sockaddr_in& peer) override;
    void ReportFull() override;
};

} // namespace vexa
