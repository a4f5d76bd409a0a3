// Fake gateways behind tests/support/fake_gateway.h.
#include "tests/support/fake_gateway.h"

#include <cerrno>
#include <sys/socket.h>

namespace vexa::test_support {
namespace {

using namespace std::chrono_literals;

// Far beyond any test; only a broken test reaches it.
constexpr auto EchoLifetime = 10min;

} // namespace

TFakeGateway::TFakeGateway(int port, std::span<const std::uint8_t> identification,
                           int receiveBuffer)
    : TPeerConnection(port, receiveBuffer) {
    if (Valid() && !identification.empty() && !Send(identification)) {
        Close();
    }
}

bool TFakeGateway::SendData(int type, std::uint32_t idd, std::span<const std::uint8_t> data,
                            std::uint8_t channel) {
    return Send(GatewayFraming(type, idd, data, channel));
}

TEchoGateway::TEchoGateway(int port, std::span<const std::uint8_t> identification, int type,
                           std::uint32_t idd)
    : Gateway(port, identification), Type(type), Idd(idd) {}

TEchoGateway::~TEchoGateway() {
    Stop();
}

void TEchoGateway::Start() {
    if (!Worker.joinable() && Gateway.Valid()) {
        Worker = std::thread([this] { Run(); });
    }
}

void TEchoGateway::Stop() {
    StopFlag = true;
    if (Worker.joinable()) {
        Worker.join();
    }
}

void TEchoGateway::Run() {
    const auto end = std::chrono::steady_clock::now() + EchoLifetime;
    TBytes pending;
    std::uint8_t chunk[4096];
    while (!StopFlag && std::chrono::steady_clock::now() < end) {
        if (!WaitReadable(Gateway.Fd(), 100ms)) {
            continue;
        }
        const ssize_t n = ::recv(Gateway.Fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ServerClosed = true;
            return;
        }
        if (n < 0) {
            continue;
        }
        pending.insert(pending.end(), chunk, chunk + n);
        for (;;) {
            // Resynchronise on the next '&' when the stream holds anything else.
            std::size_t start = 0;
            while (start < pending.size() && pending[start] != 0x26) {
                ++start;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(start));
            const auto packet = ParseAmpPacket(pending);
            if (!packet) {
                break; // incomplete: wait for more
            }
            if (packet->CrcOk) {
                Gateway.SendData(Type, Idd, packet->Data);
                ++EchoCount;
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(packet->Size));
            } else {
                pending.erase(pending.begin());
            }
        }
    }
}

} // namespace vexa::test_support
