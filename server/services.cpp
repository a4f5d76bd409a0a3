#include "server/services.h"

#include "platform/socket.h"
#include "platform/text_format.h"
#include "server/core/language.h"
#include "server/core/operator_view.h"
#include "server/tables/tables.h"

namespace vexa {
namespace {

void ShowMessage(const TSettings& settings, int panel, int number) {
    View().ShowStatus(panel, GetMessage(settings.LngFileName, number));
}

} // namespace

// Descriptors in the threads' epoll sets are closed under the table lock (see TSlotWatcher).
TServices::TServices() : ClientListener(ClientRelay) {
    SetCloseGuard(&TablesLock);
}

TServices::~TServices() {
    StopAll();
    SetCloseGuard(nullptr);
}

bool TServices::StartAll(const TSettings& settings) {
    ShowMessage(settings, PanelMessage, 19);
    ShowMessage(settings, PanelState, 20);
    int failure = 0;
    if (!Gateway.Start(settings.PortModem, settings.ListenIP)) {
        failure = 21;
    } else {
        std::string ports = StrFormat("TCP: %d", settings.PortModem);
        if (settings.UDP_Enabled) {
            ports += StrFormat(" UDP: %d", settings.UDP_Port);
        }
        View().ShowStatus(PanelGatePort, ports);
        if (settings.StartMultiSock) {
            if (ClientListener.Start(settings.PortClient, settings.ListenIP)) {
                View().ShowStatus(PanelClientPort, std::to_string(settings.PortClient));
            } else {
                failure = 22;
            }
        } else {
            View().ShowStatus(PanelClientPort, "");
        }
    }
    if (failure == 0 && (settings.StartMultiSock || settings.StartMultiPort)) {
        ClientRelay.Start();
    }
    if (failure != 0) {
        ShowMessage(settings, PanelMessage, failure);
        StopAll();
        return false;
    }
    ShowMessage(settings, PanelState, 23);
    return true;
}

void TServices::StopAll() {
    Gateway.Stop();
    ClientListener.Stop();
    ClientRelay.Stop();
}

} // namespace vexa
