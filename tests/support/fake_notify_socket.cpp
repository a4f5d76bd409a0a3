/*
 * Creates a Unix datagram socket bound either to a file in a fresh temporary folder or to an
 * abstract name unique to this process and instance, and reads the messages sent to it, noting
 * when each arrived. Receive waits with poll and appends every message it gets to Received.
 * WaitForLine calls Receive again and again with whatever time is left, until a message holds the
 * exact line. SeenText turns that record into failure output, and HasLine compares a message line
 * by line.
 */
#include "tests/support/fake_notify_socket.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexa::test_support {

TFakeNotifySocket::TFakeNotifySocket(TKind kind) {
    Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
        throw std::runtime_error("socket");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    // For a path socket the address length counts the terminating NUL, which the memcpy copies
    // along with the name.
    if (kind == TKind::Path) {
        Folder = std::make_unique<TTempFolder>("vexa-notify");
        SocketName = (Folder->Path() / "notify").string();
        std::memcpy(address.sun_path, SocketName.c_str(), SocketName.size() + 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + SocketName.size() + 1);
    } else {
        // The static counter gives each abstract socket in one process its own name, and the pid
        // keeps names of parallel test processes apart.
        static std::atomic<int> serial{0};
        SocketName = "@vexa-notify-" + std::to_string(::getpid()) + "-" +
                     std::to_string(serial.fetch_add(1));
        // The leading '@' of SocketName stands for the NUL byte that marks an abstract name, so it
        // is not copied. The length has no trailing NUL: "@vexa-notify-42-0" is 17 characters,
        // giving one NUL plus 16 name bytes.
        address.sun_path[0] = '\0';
        std::memcpy(address.sun_path + 1, SocketName.data() + 1, SocketName.size() - 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + SocketName.size());
    }
    if (::bind(Fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(Fd);
        throw std::runtime_error("bind " + SocketName + ": " + std::strerror(errno));
    }
}

TFakeNotifySocket::~TFakeNotifySocket() {
    ::close(Fd);
}

std::optional<TNotifyMessage> TFakeNotifySocket::Receive(std::chrono::milliseconds timeout) {
    pollfd wait{Fd, POLLIN, 0};
    int ready;
    do {
        // A poll that a signal interrupts is started again with the full timeout.
        ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // Both a timeout (0) and a poll error (negative) give no message.
    if (ready <= 0) {
        return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    // On a datagram socket one recv takes one whole message; any part beyond the 4096 bytes is
    // dropped.
    const ssize_t got = ::recv(Fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
        return std::nullopt;
    }
    TNotifyMessage message{std::string(buffer.data(), static_cast<std::size_t>(got)),
                           std::chrono::steady_clock::now()};
    // Every message is recorded, including the ones WaitForLine passes over, so SeenText can show
    // them all.
    Received.push_back(message);
    return message;
}

std::optional<TNotifyMessage> TFakeNotifySocket::WaitForLine(const std::string& line,
                                                             std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        // The time left is worked out again each round, so the waits together stay within
        // `timeout`; once it reaches zero the call ends, even if messages are still queued.
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto message = Receive(left);
        if (!message) {
            return std::nullopt;
        }
        if (HasLine(message->Text, line)) {
            return message;
        }
    }
}

std::string TFakeNotifySocket::SeenText() const {
    std::string text;
    for (const TNotifyMessage& message : Received) {
        std::string line = message.Text;
        // Newlines become '|' so that each message fills exactly one output line:
        // "READY=1\nSTATUS=up" is shown as "READY=1|STATUS=up".
        for (char& c : line) {
            if (c == '\n') {
                c = '|';
            }
        }
        text += line + "\n";
    }
    return text;
}

bool HasLine(const std::string& message, const std::string& line) {
    std::istringstream lines(message);
    std::string item;
    // Whole lines are compared, so "READY=10" does not match "READY=1". A trailing newline adds no
    // empty line.
    while (std::getline(lines, item)) {
        if (item == line) {
            return true;
        }
    }
    return false;
}

} // namespace vexa::test_support
