// The service manager's end of the readiness protocol, for tests: a datagram socket bound to
// a path or to an abstract name, whose messages a test reads with the time each arrived.
#pragma once

#include "tests/support/temp_folder.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa::test_support {

struct TNotifyMessage {
    std::string Text;
    std::chrono::steady_clock::time_point At;
};

class TFakeNotifySocket {
  public:
    enum class TKind { Path, Abstract };
    explicit TFakeNotifySocket(TKind kind);
    ~TFakeNotifySocket();
    TFakeNotifySocket(const TFakeNotifySocket&) = delete;
    TFakeNotifySocket& operator=(const TFakeNotifySocket&) = delete;

    // What NOTIFY_SOCKET is to hold: "/path" or "@name".
    const std::string& Name() const { return SocketName; }
    // The next message, or nothing when none came within the time.
    std::optional<TNotifyMessage> Receive(std::chrono::milliseconds timeout);
    // Receives until a message holds the line (e.g. "READY=1") or the time is up; every
    // message received on the way is kept in Seen().
    std::optional<TNotifyMessage> WaitForLine(const std::string& line,
                                              std::chrono::milliseconds timeout);
    const std::vector<TNotifyMessage>& Seen() const { return Received; }
    // All messages seen so far, one per line, for failure output.
    std::string SeenText() const;

  private:
    std::unique_ptr<TTempFolder> Folder; // the path socket's folder
    std::string SocketName;
    int Fd = -1;
    std::vector<TNotifyMessage> Received;
};

// Whether a message holds this exact "NAME=value" line.
bool HasLine(const std::string& message, const std::string& line);

} // namespace vexa::test_support
