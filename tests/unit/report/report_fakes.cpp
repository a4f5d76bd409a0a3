// The fakes behind report_fakes.h: plain blocking POSIX calls with poll() for every wait.
#include "report_fakes.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::test {

// The thread starts in the body, after every member it uses, the listener and the eventfd
// included, has been set up.
TFakeAddressService::TFakeAddressService(std::string body, std::string status, bool hold)
    : Body(std::move(body)), Status(std::move(status)), Hold(hold),
      Listener(test_support::ListenLoopback()), WakeFd(::eventfd(0, EFD_CLOEXEC)) {
    Thread = std::thread([this] { Serve(); });
}

TFakeAddressService::~TFakeAddressService() {
    const std::uint64_t one = 1;
    // The eventfd write makes the poll in Serve report the wake descriptor, so the thread returns;
    // closing WakeFd only after join keeps the thread from polling a closed descriptor.
    [[maybe_unused]] const auto n = ::write(WakeFd, &one, sizeof one);
    Thread.join();
    ::close(WakeFd);
}

std::string TFakeAddressService::Host() const {
    return "127.0.0.1:" + std::to_string(Listener.Port);
}

std::vector<std::string> TFakeAddressService::Requests() const {
    // Serve appends from its own thread, so a copy is taken under the mutex.
    std::lock_guard lock(Mutex);
    return Lines;
}

bool TFakeAddressService::WaitForRequest(std::chrono::milliseconds deadline) const {
    return test_support::WaitUntil([this] { return !Requests().empty(); }, deadline);
}

// Clients are served one at a time; each request's first line is recorded even when the read ended
// early, and held clients stay open in held until Serve returns.
void TFakeAddressService::Serve() {
    std::vector<test_support::TUniqueFd> held;
    for (;;) {
        pollfd set[2] = {{Listener.Fd.Get(), POLLIN, 0}, {WakeFd, POLLIN, 0}};
        // Waits until a client comes or the fake is destroyed.
        if (::poll(set, 2, -1) <= 0 || set[1].revents != 0) {
            return;
        }
        test_support::TUniqueFd client(
            ::accept4(Listener.Fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.Valid()) {
            continue;
        }
        // The request ends with an empty line; curl sends it in one piece.
        std::string request;
        // A five-second limit per request keeps a client that never ends its headers from blocking
        // the loop.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms || !test_support::WaitReadable(client.Get(), left)) {
                break;
            }
            char buffer[1024];
            const ssize_t n = ::recv(client.Get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(Mutex);
            // Without any CRLF, find gives npos and substr keeps the whole text.
            Lines.push_back(request.substr(0, request.find("\r\n")));
        }
        if (Hold) {
            held.push_back(std::move(client));
            continue;
        }
        // An HTTP/1.0 reply with Content-Length; the connection closes when client leaves scope at
        // the end of the round.
        const std::string response = "HTTP/1.0 " + Status + "\r\nContent-Type: text/plain\r\n" +
                                     "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" +
                                     Body;
        test_support::SendAll(
            client.Get(),
            std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size()));
    }
}

std::optional<TBytes> TFrameReader::Next(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // One read can give several frames; the extra ones wait in Ready for later calls, and after
    // Closed only they are returned, then nullopt.
    while (Ready.empty() && !Closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms || !test_support::WaitReadable(Fd, left)) {
            break;
        }
        std::uint8_t buffer[1024];
        const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            Closed = true;
            break;
        }
        Package.Feed(std::span(buffer, static_cast<std::size_t>(n)),
                     [this](std::span<const std::uint8_t> content) {
                         Ready.emplace_back(content.begin(), content.end());
                     });
    }
    if (Ready.empty()) {
        return std::nullopt;
    }
    auto frame = std::move(Ready.front());
    Ready.pop_front();
    return frame;
}

// Returns nullopt only when the split fails or the first data byte is not 1; otherwise a message
// comes back even when parsing went wrong, with Complete telling whether it was whole.
std::optional<TReporterMessage> ReadReporterMessage(std::span<const std::uint8_t> content) {
    const auto view = SplitContent(content);
    if (!view) {
        return std::nullopt;
    }
    TReporterMessage message;
    message.Header = view->Header;
    message.DataSize = view->Data.size();
    TByteReader reader(view->Data);
    if (reader.ReadU8() != 1) {
        return std::nullopt;
    }
    message.Code = ReadWireText(reader);
    if (message.Header.Command == 0x0005) {
        message.Time = ReadWireDateTime(reader);
        message.DeclaredCount = reader.ReadU8();
        for (std::size_t i = 0; i < message.DeclaredCount && reader.Ok(); ++i) {
            // A parameter that does not parse is skipped, so the count falls short of
            // DeclaredCount and Complete ends up false.
            if (auto parameter = ReadParameter(reader)) {
                message.Parameters.push_back(std::move(*parameter));
            }
        }
    }
    // Complete needs no read error, every data byte used and as many parameters as declared; for
    // any command other than 0x0005 that means nothing may follow the code.
    message.Complete = reader.Ok() && reader.Remaining() == 0 &&
                       message.Parameters.size() == message.DeclaredCount;
    return message;
}

} // namespace vexa::test
