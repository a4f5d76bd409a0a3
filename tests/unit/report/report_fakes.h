// Loopback peers of the reporter for its tests: an HTTP address service that answers every
// request with one fixed response (or holds it unanswered), and a frame reader for the
// fake central server's side of a connection. Both listen or read on 127.0.0.1 only; every
// read ends by its deadline and the service's thread ends with the fake.
#pragma once

#include "common/exchange_codec.h"
#include "common/package.h"
#include "tests/support/bytes.h"
#include "tests/support/loopback.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexa::test {

using test_support::TBytes;

using namespace std::chrono_literals;

class TFakeAddressService {
  public:
    // Answers "HTTP/1.0 " + status + the body, then closes. With hold set, reads the
    // request and keeps the connection open without answering until destroyed.
    explicit TFakeAddressService(std::string body, std::string status = "200 OK",
                                 bool hold = false);
    ~TFakeAddressService();
    TFakeAddressService(const TFakeAddressService&) = delete;
    TFakeAddressService& operator=(const TFakeAddressService&) = delete;

    // "127.0.0.1:port", as a configured host.
    std::string Host() const;
    // The request lines received so far ("GET /getip.php HTTP/1.1").
    std::vector<std::string> Requests() const;
    // True once a request has been read (a held one included).
    bool WaitForRequest(std::chrono::milliseconds deadline) const;

  private:
    void Serve();

    std::string Body;
    std::string Status;
    bool Hold;
    test_support::TLoopbackListener Listener;
    int WakeFd = -1;
    mutable std::mutex Mutex;
    std::vector<std::string> Lines;
    std::thread Thread;
};

// The fake central server's reading side of one connection: complete, checked frames in
// the order they came.
class TFrameReader {
  public:
    explicit TFrameReader(int fd) : Fd(fd) {}
    // The next frame's content (header and data), or nothing when the peer closed or the
    // deadline passed first.
    std::optional<TBytes> Next(std::chrono::milliseconds deadline);
    bool PeerClosed() const { return Closed; }

  private:
    int Fd;
    TPackage Package;
    std::deque<TBytes> Ready;
    bool Closed = false;
};

// A reporter message read back field by field: the byte 1 and the installation code, and
// for a report the time, the count and the parameters.
struct TReporterMessage {
    TExchangeHeader Header;
    std::size_t DataSize = 0;
    std::string Code;
    TDateTime Time = 0;
    std::size_t DeclaredCount = 0;
    std::vector<TParameter> Parameters;
    // Every field was there and nothing was left over.
    bool Complete = false;
};
std::optional<TReporterMessage> ReadReporterMessage(std::span<const std::uint8_t> content);

} // namespace vexa::test
