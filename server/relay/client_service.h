// The client services: the listener on the client port with its accept thread, and the
// client relay. They start and stop apart (fixed-port connections use the relay without
// the listener); a client accepted while the relay is stopped is served once it starts.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace vexa {

class TAcceptOutStream;
class TRelayLoop;

// The client side of the relay loop, switched on and off as a service.
class TClientRelay {
  public:
    explicit TClientRelay(TRelayLoop& relay);
    ~TClientRelay();
    void Start();
    // Ends the relay and frees every client slot in use.
    void Stop();
    bool Running() const;
    // Any thread: a client slot to serve (ignored while stopped; Start finds it).
    void Hand(int slot, int fd);

  private:
    std::mutex Lock; // one start or stop at a time
    TRelayLoop& Relay;
};

class TClientListener {
  public:
    explicit TClientListener(TClientRelay& relay);
    ~TClientListener();
    // False when the listener cannot be opened.
    bool Start(int port, const std::string& listenAddress);
    void Stop();
    bool Running() const { return Listener > 0; }

  private:
    TClientRelay& Relay;
    int Listener = -1;
    std::unique_ptr<TAcceptOutStream> Accept;
};

} // namespace vexa
