// Fake clients behind tests/support/fake_client.h.
#include "tests/support/fake_client.h"

#include "tests/support/wait_until.h"

namespace vexa::test_support {

using Clock = std::chrono::steady_clock;

std::optional<std::uint8_t> TFakeClient::SendFirst(std::span<const std::uint8_t> message,
                                                   std::chrono::milliseconds deadline) {
    // A failed send gives nothing without waiting.
    if (!Send(message)) {
        return std::nullopt;
    }
    const TBytes reply = Read(1, deadline);
    if (reply.empty()) {
        return std::nullopt;
    }
    // Only the first byte received counts as the reply.
    return reply[0];
}

std::optional<std::uint8_t> TFakeClient::Bind(std::uint32_t number, std::string_view nameCp1251,
                                              std::chrono::milliseconds deadline) {
    return SendFirst(BuildBindingMessage(number, nameCp1251), deadline);
}

TDecodedFrame TFakeClient::Request(std::span<const std::uint8_t> frame,
                                   std::chrono::milliseconds deadline) {
    if (!Send(frame)) {
        return {};
    }
    return ReadFrame(deadline);
}

// Keeps appending what each Read returns within the one overall deadline; bytes of an invalid
// frame stay in received.
TDecodedFrame TFakeClient::ReadFrame(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    TBytes received;
    while (Clock::now() < end) {
        const TBytes more = Read(1, TimeLeft(end));
        if (more.empty()) {
            break; // deadline or end of stream
        }
        received.insert(received.end(), more.begin(), more.end());
        // A frame ends with DLE ETX; try to decode only then.
        if (received.size() >= 2 && received[received.size() - 2] == 0x10 &&
            received.back() == 0x03) {
            // A DLE ETX inside the data may decode as invalid; reading then goes on and the next
            // DLE ETX is tried on all bytes so far.
            TDecodedFrame frame = DecodeFrame(received);
            if (frame.Valid) {
                return frame;
            }
        }
    }
    // Timeout, end of stream, or no valid frame all give a default-constructed TDecodedFrame.
    return {};
}

std::optional<std::uint16_t> QueryType(int clientPort, std::uint32_t number,
                                       std::chrono::milliseconds deadline) {
    // Each query uses a new connection.
    TFakeClient client(clientPort);
    if (!client.Send(BuildTypeQuery(number))) {
        return std::nullopt;
    }
    const TBytes reply = client.Read(2, deadline);
    // Any reply other than exactly two bytes counts as none.
    if (reply.size() != 2) {
        return std::nullopt;
    }
    return Le16(reply, 0);
}

std::uint16_t WaitUntilRegistered(int clientPort, std::uint32_t number,
                                  std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    std::uint16_t type = 0;
    WaitUntil(
        [&] {
            // Each attempt waits at most 5 s or the time left; no reply counts as 0, so polling
            // goes on.
            type = QueryType(clientPort, number, std::min(TimeLeft(end), 5000ms)).value_or(0);
            return type != 0;
        },
        deadline, 100ms);
    return type;
}

TFakeClient BindWhenRegistered(int clientPort, std::uint32_t number, std::string_view nameCp1251,
                               std::chrono::milliseconds deadline, int receiveBuffer) {
    // Gives each attempt only the time left of the whole deadline.
    const auto end = Clock::now() + deadline;
    TFakeClient bound;
    WaitUntil(
        [&] {
            // A refused attempt's connection closes before the next one opens.
            TFakeClient client(clientPort, receiveBuffer);
            const auto reply =
                client.Valid() ? client.Bind(number, nameCp1251, std::min(TimeLeft(end), 5000ms))
                               : std::nullopt;
            // Only reply 0 keeps the client; 1 or no reply drops it and a new attempt follows.
            if (reply && *reply == 0) {
                // Moved out so the bound connection survives the attempt's scope.
                bound = std::move(client);
                return true;
            }
            return false;
        },
        deadline, 100ms);
    // Still default-constructed when every attempt failed, which is the invalid client.
    return bound;
}

} // namespace vexa::test_support
