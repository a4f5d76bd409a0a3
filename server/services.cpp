// Start all and stop all in their fixed order, and the client services following the
// settings. Every step runs on the main loop's thread; the threads the services own are
// started and joined here.
#include "server/services.h"

#include "platform/paths.h"
#include "platform/process_list.h"
#include "platform/socket.h"
#include "platform/text_format.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/fixedport/accept_in_multi_stream.h"
#include "server/fixedport/accept_multi_stream.h"
#include "server/plugins/companions.h"
#include "server/tables/listener_failures.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

namespace vexa {
namespace {

void ShowMessage(const TSettings& settings, int panel, int number) {
    View().ShowStatus(panel, GetMessage(settings.LngFileName, number));
}

// The client columns describe live clients only; a new start has none yet.
void ClearClientColumns() {
    TTablesGuard guard;
    for (TGateDesc& row : RegTable) {
        row.ClientIP.Clear();
        row.ClientName.Clear();
        row.ClientConnectTime = 0;
        row.ClientUseTime = 0;
    }
}

// Direct connections reach their gateways through the client port too.
bool ClientPortWanted(const TSettings& settings) {
    return settings.StartMultiSock || settings.StartEthernetPort;
}

} // namespace

// Descriptors in the threads' epoll sets are closed under the table lock (see TSlotWatcher).
TServices::TServices()
    : Gateway(Relay), ClientRelay(Relay), ClientListener(ClientRelay),
      Tls([this](int slot, int fd) { ClientRelay.Hand(slot, fd); }) {
    SetCloseGuard(&TablesLock);
    Writer.Start();
    Relay.Start();
}

TServices::~TServices() {
    StopAll();
    SetCloseGuard(nullptr);
}

void TServices::ShowGatePorts() {
    std::string ports = StrFormat("TCP: %d", GatewayPort);
    if (Udp.Open()) {
        ports += StrFormat(" UDP: %d", UdpPort);
    }
    View().ShowStatus(PanelGatePort, ports);
}

void TServices::StartChannelPorts(const TSettings& settings) {
    if (!ChannelPorts) {
        // Listeners left by a previous run would never be accepted on.
        TAcceptMultiStream::CloseAllChannels();
        ChannelPorts = std::make_unique<TAcceptMultiStream>(
            settings.ListenIP, [this](int slot, int fd) { ClientRelay.Hand(slot, fd); });
        ChannelPorts->Start();
        ServiceState.RunningMultiPort.store(true);
    }
    View().ShowStatus(PanelMulti, "Multi");
}

void TServices::StopChannelPorts() {
    if (ChannelPorts) {
        ChannelPorts.reset();
        ServiceState.RunningMultiPort.store(false);
        TabChanged.store(true);
    }
    View().ShowStatus(PanelMulti, "");
}

void TServices::StartFixedPorts(const TSettings& settings) {
    if (FixedPorts) {
        return;
    }
    FixedPorts = std::make_unique<TAcceptInMultiStream>(
        settings.ListenIP, [this](int slot, int fd) { Gateway.HandToRelay(slot, fd); });
    FixedPorts->Start();
    ServiceState.RunningInMultiPort.store(true);
}

void TServices::StopFixedPorts() {
    if (FixedPorts) {
        FixedPorts.reset();
        ServiceState.RunningInMultiPort.store(false);
    }
}

bool TServices::FollowUdp(const TSettings& settings) {
    const bool wanted = settings.UDP_Enabled && settings.UDP_Port > 0;
    if (Udp.Open() && (!wanted || UdpPort != settings.UDP_Port)) {
        Udp.UDP_Close();
        UdpPort = 0;
    }
    const bool failed =
        wanted && !Udp.Open() && !Udp.UDP_Open(settings.UDP_Port, settings.ListenIP);
    if (wanted && !failed) {
        UdpPort = settings.UDP_Port;
    }
    // Said once while the same port keeps failing (the reload tries it every minute).
    NoteOwnListener(TListenerKind::Udp, failed ? settings.UDP_Port : 0);
    ShowGatePorts();
    return !failed;
}

bool TServices::StartClientListener(const TSettings& settings) {
    if (!ClientListener.Running()) {
        if (!ClientListener.Start(settings.PortClient, settings.ListenIP)) {
            return false;
        }
        ClientPort = settings.PortClient;
    }
    View().ShowStatus(PanelClientPort, std::to_string(ClientPort));
    FollowTls(settings);
    return true;
}

void TServices::FollowTls(const TSettings& settings) {
    TTlsListener::TWanted wanted;
    if (ClientListener.Running() && settings.TlsPort > 0) {
        wanted.Port = settings.TlsPort;
        wanted.ListenAddress = settings.ListenIP;
        wanted.Files = {TlsSettingsPath(settings.TlsCertFile), TlsSettingsPath(settings.TlsKeyFile),
                        TlsSettingsPath(settings.TlsClientCA)};
    }
    Tls.Follow(wanted);
}

// Connections that service commands on the gateway port take over become clients of the
// client relay; while it is stopped nothing would serve or time them out.
TServiceCommands TServices::GatewayCommands() {
    return MakeServiceCommands(
        [this](int slot, int fd) {
            if (!ClientRelay.Running()) {
                return false;
            }
            ClientRelay.Hand(slot, fd);
            return true;
        },
        LogRequests);
}

bool TServices::StartAll(const TSettings& settings) {
    ShowMessage(settings, PanelMessage, 19);
    ShowMessage(settings, PanelState, 20);
    // The half-minute rates count from the start, not from before a stop.
    BytesIn.store(0);
    BytesOut.store(0);
    View().ShowStatus(PanelTermPort, std::to_string(settings.TermPort));
    ClearClientColumns();
    int failure = 0;
    GatewayPort = settings.PortModem;
    if (!Gateway.Running() &&
        !Gateway.Start(settings.PortModem, settings.ListenIP, GatewayCommands())) {
        failure = 21;
    } else {
        std::string ports = StrFormat("TCP: %d", settings.PortModem);
        if (settings.UDP_Enabled) {
            ports += StrFormat(" UDP: %d", settings.UDP_Port);
        }
        View().ShowStatus(PanelGatePort, ports);
        if (settings.GSMProgEnabled) {
            StartGsmProbe(settings.PortModem);
        }
        if (ClientPortWanted(settings)) {
            if (!StartClientListener(settings)) {
                failure = 22;
            }
        } else {
            View().ShowStatus(PanelClientPort, "");
        }
        if (failure == 0) {
            if (settings.StartMultiPort) {
                StartChannelPorts(settings);
            } else {
                View().ShowStatus(PanelMulti, "");
            }
        }
    }
    if (failure == 0 && (ClientPortWanted(settings) || settings.StartMultiPort) &&
        !ClientRelay.Running()) {
        ClientRelay.Start();
    }
    if (failure != 0) {
        ShowMessage(settings, PanelMessage, failure);
        StopAll();
        return false;
    }
    // A UDP port that cannot be had leaves UDP closed; the TCP services run on.
    FollowUdp(settings);
    Thru.Start();
    StartFixedPorts(settings);
    ShowMessage(settings, PanelState, 23);
    return true;
}

void TServices::StopAll() {
    if (Udp.Open()) {
        Udp.UDP_Close();
        UdpPort = 0;
        ShowGatePorts();
    }
    NoteOwnListener(TListenerKind::Udp, 0);
    StopFixedPorts();
    Gateway.Stop();
    Tls.Stop();
    ClientListener.Stop();
    StopChannelPorts();
    ClientRelay.Stop();
}

bool TServices::FollowSettings(const TSettings& settings) {
    // The through channel runs on while the services are stopped, and follows its port.
    Thru.FollowSettings();
    if (!Gateway.Running()) {
        return true;
    }
    StartFixedPorts(settings);
    if (ClientPortWanted(settings)) {
        if (!ClientRelay.Running()) {
            ClientRelay.Start();
        }
        if (!StartClientListener(settings)) {
            ShowMessage(settings, PanelMessage, 22);
            StopAll();
            return false;
        }
    } else {
        Tls.Stop();
        ClientListener.Stop();
        View().ShowStatus(PanelClientPort, "");
    }
    if (settings.StartMultiPort) {
        if (!ClientRelay.Running()) {
            ClientRelay.Start();
        }
        StartChannelPorts(settings);
    } else {
        StopChannelPorts();
    }
    // No dialog switches UDP on a server without windows: the settings file does.
    FollowUdp(settings);
    return true;
}

bool TServices::SwitchClientListener(const TSettings& settings) {
    if (!Gateway.Running()) {
        return true;
    }
    if (!ClientPortWanted(settings)) {
        Tls.Stop();
        ClientListener.Stop();
        View().ShowStatus(PanelClientPort, "");
        return true;
    }
    // A client accepted must find its relay running.
    SwitchClientRelay(settings);
    return StartClientListener(settings);
}

void TServices::SwitchChannelPorts(const TSettings& settings) {
    if (!Gateway.Running()) {
        return;
    }
    if (settings.StartMultiPort) {
        SwitchClientRelay(settings);
        StartChannelPorts(settings);
    } else {
        StopChannelPorts();
    }
}

void TServices::SwitchClientRelay(const TSettings& settings) {
    if (Gateway.Running() && (ClientPortWanted(settings) || settings.StartMultiPort) &&
        !ClientRelay.Running()) {
        ClientRelay.Start();
    }
}

bool TServices::RestartGateway(const TSettings& settings) {
    if (!Gateway.Running()) {
        return true;
    }
    // The select loop hands fixed-port devices to the gateway side: it goes first and comes
    // back last, as in a stop and a start of all.
    StopFixedPorts();
    Gateway.Stop();
    GatewayPort = settings.PortModem;
    if (!Gateway.Start(settings.PortModem, settings.ListenIP, GatewayCommands())) {
        return false;
    }
    StartFixedPorts(settings);
    ShowGatePorts();
    return true;
}

bool TServices::RestartClientPort(const TSettings& settings) {
    if (!Gateway.Running()) {
        return true;
    }
    const bool listening = ClientListener.Running();
    Tls.Stop();
    ClientListener.Stop();
    ClientRelay.Stop();
    SwitchClientRelay(settings);
    if (!listening && !ClientPortWanted(settings)) {
        return true;
    }
    return StartClientListener(settings);
}

} // namespace vexa
