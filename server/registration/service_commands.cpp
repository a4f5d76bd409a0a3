#include "server/registration/service_commands.h"

#include "common/access_key.h"
#include "common/command_codes.h"
#include "common/frame_codec.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/core/server_state.h"
#include "server/core/settings.h"
#include "server/net/access_guard.h"
#include "server/registration/identify_gateway.h"
#include "server/relay/client_queries.h"
#include "server/relay/client_wrapping.h"
#include "server/relay/connection_output.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <arpa/inet.h>

namespace vexa {
namespace {

// The operator's message when a connection finds the client table full.
constexpr int FullMessage = 10;

std::uint32_t PeerOf(int slot) {
    return ntohl(SocketsIn[slot].Addr.sin_addr.s_addr);
}

// A list or log request's key against the operator's. Wrong keys count against the sender;
// the one that locks it out is told to the operator, once, after the lock is released.
bool KeyAdmits(int slot, const TDecodedFrame& frame, TCommandEffects& effects) {
    const auto settings = CurrentSettings();
    const std::uint32_t peer = PeerOf(slot);
    bool lockStarted = false;
    const bool right =
        AccessGuard().CheckKey(peer, HasAccessKey(frame.Data, settings->AccessKey), lockStarted);
    if (lockStarted) {
        const std::string text = "service requests from " + AddressText(SocketsIn[slot].Addr) +
                                 " refused for " + std::to_string(settings->KeyLockSeconds) +
                                 " s after " + std::to_string(TWrongKeyLimiter::WrongKeyLimit) +
                                 " wrong access keys";
        effects.Later.push_back([text] { View().ShowStatus(PanelMessage, text); });
    }
    return right;
}

int FirstGatewayOf(std::int64_t idd) {
    const int slot = FirstInSlotOfIDD(idd);
    return slot < InSlotCount ? slot : -1;
}

// The gateway slot lets go of its connection without closing it.
void ReleaseWithoutClosing(int slot) {
    TSocketsIn& gate = SocketsIn[slot];
    SetInSocket(slot, 0);
    gate.Use = false;
    gate.Pending = false;
    gate.ConnectTime = 0;
    gate.TimeOut = 0;
}

// Moves the connection of gateway slot `slot` into the free client slot `client`. The client
// slot holds the descriptor before the gateway slot lets go of it, so that it always has an
// owner that a closer would find.
void TakeOver(int slot, int fd, int client, std::int64_t idd, std::uint8_t channel,
              std::string_view address) {
    TSocketsOut& out = SocketsOut[client];
    if (IsSocket(out.Sockets)) {
        InitOutSocket(client); // a free slot never holds one; if it did, it must not leak
    }
    out = TSocketsOut{};
    out.GateSlot = -1;
    SetOutSocket(client, fd);
    out.IDD = idd;
    NoteOutIDD(client, idd);
    out.Channel = channel;
    out.Handshake = false;
    out.Use = true;
    const TDateTime now = Now();
    out.ConnectTime = now;
    out.TimeOut = now + SecondsToDays(ClientTimeOut.load());
    out.ClientIP.Assign(address);
    ReleaseWithoutClosing(slot);
}

// Frees the client slot when it still holds this connection.
void DropClient(int client, int fd) {
    TTablesGuard guard;
    if (SocketsOut[client].Use && SocketsOut[client].Sockets == fd) {
        InitOutSocket(client);
        TabChanged.store(true);
    }
}

// The reply to a connection that client slot `client` took over, then the slot to the
// client relay. The reply goes into the connection's output now, under the lock: what the
// socket does not take at once waits in its queue for the output writer, so that a
// requester that reads nothing (or slowly) never holds up this thread and the gateways it
// identifies. A reply is never cut short and left open: a peer that takes nothing for the
// client timeout is closed with it. The hand-over comes after the reply is queued, so that
// an answer of the relay always goes out behind it.
void QueueReply(TCommandEffects& effects, const TClientHandOver& clients, int client, int fd,
                std::span<const std::uint8_t> bytes) {
    if (SendToPeer(TPeerKind::Client, fd, bytes) == TSendOutcome::Failed) {
        InitOutSocket(client);
        return;
    }
    effects.Later.push_back([clients, client, fd] {
        if (clients && clients(client, fd)) {
            return;
        }
        DropClient(client, fd);
    });
}

std::vector<std::uint8_t> FramedReply(const TDecodedFrame& request,
                                      std::span<const std::uint8_t> data) {
    return EncodeFrame(request.Address, ServerIP(), request.Command, data);
}

// No free client slot: the connection is closed unanswered and the operator told why. The
// language file is read after the lock is released.
void RefuseTableFull(int slot, const char* suffix, TCommandEffects& effects) {
    InitInSocket(slot);
    effects.Later.push_back([suffix] {
        const auto settings = CurrentSettings();
        View().ShowStatus(PanelMessage, GetMessage(settings->LngFileName, FullMessage) + suffix);
    });
}

// A declined log request: the connection waits again as the pending gateway slot it was,
// with its old deadline. The accept thread may have filled that slot meanwhile; then any
// free one does, and with none free the connection is closed.
int ReturnToPending(int slot, int fd, TSocketsIn saved) {
    TTablesGuard guard;
    int target = slot;
    if (SocketsIn[slot].Sockets != 0 || SocketsIn[slot].Use) {
        target = FindFreeInSlot();
        if (target >= 0) {
            InitInSocket(target);
        }
    }
    if (target < 0) {
        DisconnectSocket(fd);
        TabChanged.store(true);
        return -1;
    }
    saved.Sockets = 0;
    SocketsIn[target] = saved;
    SetInSocket(target, fd);
    TabChanged.store(true);
    return target;
}

// The log request. The log sender is asked only after the lock is released (it starts a thread and
// takes locks of its own), so the slot first lets go of the connection: while the log
// sender decides, no table names the descriptor, and nothing can close it or take its
// number. A refusal puts the connection back as it was.
bool LogRequest(int slot, int fd, const TDecodedFrame& frame, TCommandEffects& effects,
                const TLogRequest& logs) {
    if (!KeyAdmits(slot, frame, effects)) {
        return true; // no change: the slot waits for its deadline
    }
    const TSocketsIn saved = SocketsIn[slot];
    ReleaseWithoutClosing(slot);
    effects.Later.push_back([logs, slot, fd, saved, watchAgain = effects.WatchAgain] {
        bool taken = false;
        try {
            taken = logs && logs(fd);
        } catch (...) {
            taken = false; // no sender could be started: as if none were free
        }
        if (taken) {
            return;
        }
        if (const int back = ReturnToPending(slot, fd, saved); back >= 0 && watchAgain) {
            watchAgain(back, fd);
        }
    });
    return true;
}

// Attaching a client to a gateway.
bool Attach(int slot, int fd, const TDecodedFrame& frame, TCommandEffects& effects,
            const TClientHandOver& clients) {
    const auto request = DecodeAttachRequest(frame.Data);
    if (!request) {
        return false;
    }
    const int client = FindFreeOutSlot();
    if (client < 0) {
        RefuseTableFull(slot, ": 3", effects);
        return true;
    }
    const std::int64_t number = request->Number;
    TakeOver(slot, fd, client, number, request->Channel, frame.Address);

    if (request->Number == TypeQueryNumber) {
        const int gate = FirstGatewayOf(request->QueryNumber);
        const std::int32_t ver = gate >= 0 ? SocketsIn[gate].Ver : 0;
        const std::uint8_t answer[2] = {static_cast<std::uint8_t>(ver),
                                        static_cast<std::uint8_t>(ver >> 8)};
        QueueReply(effects, clients, client, fd, answer);
        return true;
    }

    TSocketsOut& out = SocketsOut[client];
    const int gate = FirstGatewayOf(number);
    if (gate >= 0 && CurrentSettings()->SharePort >= 1) {
        // A gateway has one client: the one before loses its place, as on the client port,
        // rather than lingering bound to a gateway that no longer sends to it.
        if (const int other = FirstOutSlotOfIDD(number, client); other >= 0) {
            InitOutSocket(other);
        }
        TSocketsIn& gateway = SocketsIn[gate];
        gateway.ClientSockets[0] = fd;
        gateway.Channel = out.Channel;
        out.GateSocket = gateway.Sockets;
        out.Ver = gateway.Ver;
        gateway.Identified = false;
        out.GateSlot = gate;
        out.ClientName.Assign(request->Name);
        TabChanged.store(true);
    }
    if (gate >= 0 && request->Name == "TERMINAL") {
        SocketsIn[gate].Transparent = true;
    }
    if (gate < 0) {
        out.IDD = QueryServedIDD;
        NoteOutIDD(client, QueryServedIDD);
    }
    const std::uint8_t answer = gate >= 0 ? 0 : 1;
    QueueReply(effects, clients, client, fd, FramedReply(frame, std::span(&answer, 1)));
    return true;
}

// The table queries (gateway information, gateway list, closing a gateway, the two kinds of
// state page): the reply is built (and a close carried out) only once a client slot is sure
// to take the connection.
bool Query(int slot, int fd, const TDecodedFrame& frame, TCommandEffects& effects,
           const TClientHandOver& clients) {
    const auto command = static_cast<TCommandCode>(frame.Command);
    if (command == TCommandCode::GatewayList) {
        if (!KeyAdmits(slot, frame, effects)) {
            return true; // no change: the slot waits for its deadline
        }
    } else if (frame.Data.size() < QueryDataMinimum) {
        return false;
    }
    // While slow readers already hold the server's whole output allowance, a reply of up to
    // 40000 rows for one more is not made: the connection is closed unanswered, as the relay
    // reads nobody meanwhile.
    if (OutputOverLimit()) {
        InitInSocket(slot);
        return true;
    }
    const int client = FindFreeOutSlot();
    if (client < 0) {
        RefuseTableFull(slot, ": 4", effects);
        return true;
    }
    std::optional<std::vector<std::uint8_t>> reply;
    switch (command) {
    case TCommandCode::GatewayInfo:
        reply = InfoReply(frame.Data, TQueryPort::Gateway);
        break;
    case TCommandCode::GatewayList:
        reply = GatewayListReply();
        break;
    case TCommandCode::CloseGateway:
        reply = DeleteReply(frame.Data, TQueryPort::Gateway);
        break;
    case TCommandCode::StatePage:
        reply = ListReply(frame.Data);
        break;
    case TCommandCode::ExtendedStatePage:
        reply = ExtendedListReply(frame.Data, &OperatorNumber);
        break;
    default:
        return false;
    }
    if (!reply) {
        return false; // the builders refuse only what the length check above refused
    }
    TakeOver(slot, fd, client, QueryServedIDD, 0, frame.Address);
    QueueReply(effects, clients, client, fd, FramedReply(frame, *reply));
    return true;
}

} // namespace

bool HasAccessKey(std::span<const std::uint8_t> data, std::string_view key) {
    const auto field = ReadStringField(data, 0);
    if (!field || field->Text.size() != key.size()) {
        return false;
    }
    unsigned char differ = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        differ |= static_cast<unsigned char>(field->Text[i] ^ key[i]);
    }
    return differ == 0;
}

std::optional<TAttachRequest> DecodeAttachRequest(std::span<const std::uint8_t> data) {
    if (data.size() < 4) {
        return std::nullopt;
    }
    // The type query names no gateway in a field of its own. Like the client port's framed
    // and unframed forms of the same query, it is taken to name it in the four bytes after
    // the number (here the channel byte and the first three name bytes).
    const TBindingRequest binding = DecodeFramedBind(data);
    TAttachRequest request;
    request.Number = binding.Number;
    request.Channel = binding.Channel;
    request.QueryNumber = binding.QueryNumber;
    if (data.size() > 5) {
        request.Name = NameFromBytes(data.subspan(5, std::min(data.size() - 5, AttachNameSize)),
                                     AttachNameSize);
    }
    return request;
}

TServiceCommands MakeServiceCommands(TClientHandOver clients, TLogRequest logs) {
    return [clients = std::move(clients), logs = std::move(logs)](
               int slot, int fd, const TDecodedFrame& frame, TCommandEffects& effects) {
        // A sender outside ServiceAllow, or locked out for wrong keys, gets no command at
        // all: the connection is closed unanswered.
        if (AccessGuard().AdmitService(PeerOf(slot)) != TAccessGuard::TServiceVerdict::Admitted) {
            InitInSocket(slot);
            return true;
        }
        switch (static_cast<TCommandCode>(frame.Command)) {
        case TCommandCode::LogRequest:
            return LogRequest(slot, fd, frame, effects, logs);
        case TCommandCode::Attach:
            return Attach(slot, fd, frame, effects, clients);
        case TCommandCode::GatewayInfo:
        case TCommandCode::GatewayList:
        case TCommandCode::CloseGateway:
        case TCommandCode::StatePage:
        case TCommandCode::ExtendedStatePage:
            return Query(slot, fd, frame, effects, clients);
        default:
            return false;
        }
    };
}

} // namespace vexa
