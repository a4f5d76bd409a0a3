// The through channel's listener: follows PortThru and ListenIP from the settings, and puts
// connections from the one allowed address (PortThruIP) into free through-channel slots.
// Everything else, and an eleventh connection, is closed at once. It never blocks: the
// listener is non-blocking and every wait includes the wake descriptor.
#pragma once

#include "platform/worker_thread.h"

#include <atomic>
#include <functional>
#include <string>

namespace vexa {

class TThruChannelAccept final : public TWorkerThread {
  public:
    // onAccepted: called without any lock after a connection took a slot (the receive
    // thread must start watching it).
    explicit TThruChannelAccept(std::function<void()> onAccepted);
    // Ends the thread and closes the listener.
    ~TThruChannelAccept() override;

    // The port the listener is bound to now; 0 while there is none (PortThru 0, or the bind
    // failed).
    int ListeningPort() const { return BoundPort.load(); }

  protected:
    void Pass() override;

  private:
    // Moves the listener when PortThru or ListenIP differ from what it was last opened for.
    // A failed bind is not tried again until one of them changes.
    void FollowListener(int port, const std::string& address);
    void AcceptPending();

    std::function<void()> OnAccepted;
    int Listener = -1;
    int WantedPort = -1;
    std::string WantedAddress;
    std::atomic<int> BoundPort{0};
};

} // namespace vexa
