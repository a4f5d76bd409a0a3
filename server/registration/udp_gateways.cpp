#include "server/registration/udp_gateways.h"

#include "common/gateway_packets.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/net/taps.h"
#include "server/registration/gateway_answers.h"
#include "server/registration/udp_datagram.h"
#include "server/relay/gateway_slots.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa {
namespace {

constexpr std::size_t DatagramSize = 9900;
// Datagrams read in one pass before the deadlines get their turn.
constexpr int DatagramBurst = 256;
constexpr int UdpIdentifiedSeconds = 61;

// The slot of a UDP gateway with this number, or the first free one for a new gateway.
int SlotForNumber(std::int64_t number, bool& found) {
    const int slot = FirstInSlotOfIDD(number);
    found = slot >= 0 && slot < InSlotCount;
    if (found) {
        return slot;
    }
    for (int free = NextFreeInSlot(0); free >= 0 && free < InSlotCount;
         free = NextFreeInSlot(free + 1)) {
        if (!SocketsIn[free].Use) {
            return free;
        }
    }
    return -1;
}

// A gateway of this number that talks TCP gives way: the slot is taken for UDP, and the
// old connection must be closed, not left open behind a slot that no longer holds it.
void TakeSlotForUdp(int slot) {
    TSocketsIn& gate = SocketsIn[slot];
    if (gate.Use && !gate.UDP) {
        InitInSocket(slot);
    }
}

void FillUdpSlot(int slot, const TGateIdent& ident, std::uint8_t option, const sockaddr_in& from) {
    RegisterGateway(slot, ident);
    TSocketsIn& gate = SocketsIn[slot];
    const TDateTime now = Now();
    gate.UDP = true;
    gate.Use = true;
    SetInSocket(slot, SockUDP.load());
    gate.Addr = from;
    gate.Option = option;
    gate.TimeOutSec = UdpIdentifiedSeconds;
    gate.TimeOut = now + SecondsToDays(ClientTimeOut.load());
}

void LogFromGateway(std::span<const std::uint8_t> datagram, std::int64_t idd) {
    if (IsLoggedGateway(static_cast<std::uint64_t>(idd))) {
        SendFileLog(datagram, idd, DirectionFromGateway, datagram.size());
    }
}

} // namespace

int HandleUdpDatagram(std::span<const std::uint8_t> datagram, const sockaddr_in& from,
                      TGatewayHookData& hookData) {
    if (SockUDP.load() <= 0) {
        return -1;
    }
    const TUdpDatagram decoded = DecodeUdpDatagram(datagram, CurrentSettings()->TimeOutIn);
    // A datagram that names no gateway has no slot to go to; taking a free one for number 0
    // would relay it into nowhere.
    if (decoded.Number <= 0 || decoded.Number > 0x99999999LL) {
        return -1;
    }
    bool found = false;
    const int slot = SlotForNumber(decoded.Number, found);
    if (slot < 0) {
        return -1;
    }
    if (decoded.Ident) {
        TakeSlotForUdp(slot);
        FillUdpSlot(slot, *decoded.Ident, decoded.Option, from);
        LogFromGateway(datagram, decoded.Number);
        TSocketsIn& gate = SocketsIn[slot];
        if (gate.Ver == 15 && (decoded.Option & 0x10) != 0) {
            const auto reply = BuildTimeReply(PacketNumberOfIdd(gate.Ver, gate.IDD), 0x20, Now());
            SendToGatewaySlot(slot, reply);
        }
        TabChanged.store(true);
        return slot;
    }
    if (found) {
        SocketsIn[slot].Addr = from;
        LogFromGateway(datagram, decoded.Number);
    } else {
        SendUdpAck(decoded.Number, from);
        TGateIdent ident;
        ident.Kind = 15;
        ident.Number = decoded.Number;
        FillUdpSlot(slot, ident, 0, from);
    }
    RelayGatewayBlock(slot, datagram, hookData);
    TabChanged.store(true);
    return slot;
}

// Reads the shared socket and sweeps the UDP slots for their deadlines once a second.
class TUdpGateways::TReader final : public TWorkerThread {
  public:
    explicit TReader(int socket)
        : TWorkerThread("ReciveInStream",
                        {.HoldWhile = &BackupPause, .Watched = true, .MetricsName = "UdpReader"}),
          Socket(socket) {}
    ~TReader() override {
        Terminate();
        WaitFor();
    }

  protected:
    void Pass() override {
        pollfd fds[2] = {{Socket, POLLIN, 0}, {WakeFd(), POLLIN, 0}};
        const auto now = std::chrono::steady_clock::now();
        // Rounded up: rounded down, the last part of a millisecond before the sweep would be
        // waited for with a poll of 0, over and over.
        const int wait = static_cast<int>(std::max<long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(NextSweep - now).count()));
        const int ready = ::poll(fds, 2, std::min(wait, 1000));
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            ConsumeWake();
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0 && !Terminated()) {
            ReadDatagrams();
        }
        if (std::chrono::steady_clock::now() >= NextSweep) {
            NextSweep = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            Sweep();
        }
    }

  private:
    void ReadDatagrams() {
        for (int i = 0; i < DatagramBurst; ++i) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const long n = ::recvfrom(Socket, Buffer.data(), Buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) {
                break; // EAGAIN: nothing more; other errors are the peer's (ICMP) and pass
            }
            if (n == 0) {
                continue;
            }
            {
                TTablesGuard guard;
                const int slot = HandleUdpDatagram(
                    std::span<const std::uint8_t>(Buffer.data(), static_cast<std::size_t>(n)), from,
                    HookData);
                if (slot >= 0) {
                    Slots.insert(slot);
                }
            }
            RunGatewayHooks(HookData);
        }
    }

    // Slots that no longer hold a UDP gateway (freed or taken by TCP) leave the list; a
    // silent one past its deadline is freed.
    void Sweep() {
        if (Slots.empty()) {
            return;
        }
        const TDateTime now = Now();
        TTablesGuard guard;
        for (auto it = Slots.begin(); it != Slots.end();) {
            TSocketsIn& gate = SocketsIn[*it];
            if (!gate.Use || !gate.UDP || gate.Sockets != Socket) {
                it = Slots.erase(it);
            } else if (now > gate.TimeOut) {
                InitInSocket(*it);
                TabChanged.store(true);
                it = Slots.erase(it);
            } else {
                ++it;
            }
        }
    }

    int Socket;
    std::array<std::uint8_t, DatagramSize> Buffer{};
    TGatewayHookData HookData;
    std::set<int> Slots;
    std::chrono::steady_clock::time_point NextSweep = std::chrono::steady_clock::now();
};

TUdpGateways::TUdpGateways() = default;

TUdpGateways::~TUdpGateways() {
    UDP_Close();
}

bool TUdpGateways::UDP_Open(int port, const std::string& listenAddress) {
    if (Reader) {
        return true;
    }
    // ListenIP is read as the TCP listeners read it: leading zeros ("127.000.000.001") are
    // allowed, as in every address text the settings hold.
    sockaddr_in address{};
    if (port < 1 || port > 65535 ||
        !ParseAddress(listenAddress, static_cast<std::uint16_t>(port), address)) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    SetSockUDP(fd);
    Reader = std::make_unique<TReader>(fd);
    Reader->Start();
    return true;
}

void TUdpGateways::UDP_Close() {
    if (!Reader) {
        return;
    }
    Reader.reset();
    const int fd = SockUDP.load();
    {
        // While SockUDP still names the socket, the slots that hold it are freed without
        // closing it; afterwards its number would look like a connection of their own.
        TTablesGuard guard;
        for (int slot = 0; slot < InSlotTotal; ++slot) {
            if (SocketsIn[slot].UDP && SocketsIn[slot].Use && SocketsIn[slot].Sockets == fd) {
                InitInSocket(slot);
            }
        }
        SetSockUDP(0);
    }
    TabChanged.store(true);
    if (fd > 0) {
        ::close(fd);
    }
}

} // namespace vexa
