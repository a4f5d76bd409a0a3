// The TLS client port. One thread (TTlsFront) accepts on it, runs each handshake without
// blocking and, once a client is through, hands the relay one end of a local socket pair
// in a client slot of its own, as the client port hands over an accepted connection (with
// the TLS peer's address). From then on the thread only moves bytes between the TLS
// connection and its end of the pair: a side is read only when the other can take what is
// read, so a slow reader on either side holds back the other through the kernel's buffers,
// and the thread never holds more than two small buffers per connection.
//
// Never: blocking on a peer, holding TablesLock across anything but placing a slot, or
// reading outside bytes itself (OpenSSL decodes everything that comes in).
#pragma once

#include "platform/worker_thread.h"
#include "server/net/accept_stream.h"
#include "server/net/descriptor_reserve.h"
#include "server/tls/tls_context.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace vexa {

class TTlsFront final : public TWorkerThread {
  public:
    using TClock = std::chrono::steady_clock;
    // How long a handshake may take, and how long a TLS peer may take nothing of the last
    // bytes the relay sent it before it let the client go.
    static constexpr std::chrono::seconds HandshakeTime{10};
    static constexpr std::chrono::seconds ClosingTime{10};
    // Connections in their handshake at once; beyond that new ones are refused.
    static constexpr std::size_t MostHandshakes = 1024;
    // Each direction's buffer in this thread (a TLS record's worth), and the send buffer of
    // either end of the local pair.
    static constexpr std::size_t BufferSize = 16 * 1024;
    static constexpr int PairBuffer = 64 * 1024;

    // listener: a non-blocking listening socket the caller owns and closes after the thread
    // has ended. handOver: as for the client port's accept thread.
    TTlsFront(int listener, TSslCtx context, THandOver handOver,
              int openLimit = TDescriptorReserve::CurrentLimit());
    ~TTlsFront() override;

  protected:
    void Pass() override;
    void Finish() override;

  private:
    struct TConnection;
    void AcceptNew();
    void Refuse(int fd, bool counted);
    void Serve(TConnection& c, std::uint32_t netEvents, std::uint32_t innerEvents);
    // Handshake done: the pair made and one end placed in a client slot. False when that
    // could not be done (the connection is then ended).
    bool HandOverClient(TConnection& c);
    void Pump(TConnection& c);
    bool Finished(const TConnection& c) const;
    // False when the kernel would not watch what the connection waits for (it must go).
    bool Watch(TConnection& c);
    bool SetEvents(int fd, std::uint64_t key, std::uint32_t& registered, std::uint32_t wanted);
    void End(std::uint64_t id);
    void SweepDeadlines(TClock::time_point now);

    int Listener;
    TSslCtx Context;
    THandOver HandOver;
    TDescriptorReserve Reserve;
    int EpollFd = -1;
    std::uint64_t NextId = 1;
    std::size_t Handshakes = 0;
    TClock::time_point NextSweep{};
    std::unordered_map<std::uint64_t, std::unique_ptr<TConnection>> Connections;
};

// The TLS port as a service: started and stopped with the client port, following the
// settings (port, files, listen address). A start that fails says why once per set of
// settings; the rest of the server runs on without it.
class TTlsListener {
  public:
    explicit TTlsListener(THandOver handOver);
    ~TTlsListener();
    TTlsListener(const TTlsListener&) = delete;
    TTlsListener& operator=(const TTlsListener&) = delete;

    struct TWanted {
        int Port = 0; // 0: off
        std::string ListenAddress;
        TTlsFiles Files;
        bool operator==(const TWanted&) const = default;
    };
    // Brings the listener in line with `wanted`: stops it when off or changed, starts it
    // when on and not running. A failure is shown (message panel and stderr) once for the
    // same wanted state; every call tries again.
    void Follow(const TWanted& wanted);
    void Stop();
    bool Running() const { return Listener > 0; }
    int Port() const { return Running() ? Current.Port : 0; }

  private:
    THandOver HandOver;
    TWanted Current;
    TWanted LastFailed;
    int Listener = -1;
    std::unique_ptr<TTlsFront> Front;
};

} // namespace vexa
