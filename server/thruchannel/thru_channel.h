// The through channel: one trusted program talks to every connected gateway at once. It
// is started once, at the first service start, and runs on while the services are stopped
// and started again; the program's end (or Stop) ends it.
#pragma once

#include <atomic>
#include <memory>

namespace vexa {

class TThruChannelAccept;
class TThruChannelSend;
class TThruChannelReceive;

class TThruChannel {
  public:
    TThruChannel();
    ~TThruChannel(); // stops
    TThruChannel(const TThruChannel&) = delete;
    TThruChannel& operator=(const TThruChannel&) = delete;

    // The first call starts the accept, send and receive threads; later calls do nothing.
    // When a thread cannot be made the channel stays stopped and a later call tries again.
    void Start();
    // PortThru, PortThruIP or ListenIP may have changed: the listener moves at once.
    void FollowSettings();
    // Ends the threads, closes the listener and every through-channel connection.
    void Stop();
    bool Started() const { return StartedFlag.load(); }
    // The port the channel listens on now, 0 when none. Same thread as Start and Stop.
    int ListeningPort() const;

  private:
    std::unique_ptr<TThruChannelReceive> Receive;
    std::unique_ptr<TThruChannelSend> Send;
    std::unique_ptr<TThruChannelAccept> Accept;
    std::atomic<bool> StartedFlag{false};
};

} // namespace vexa
