// Loading, calling and unloading the MQTT publisher and the exchange plug-in. dlopen and
// dlclose run outside the call gate, so relay threads wait only for the entry calls that
// must not overlap an unload (ServerFree, Disconnect), never for the file system.
#include "server/plugins/plugin_bridges.h"

#include "common/gateway_number.h"
#include "platform/codepage.h"
#include "platform/dynamic_library.h"
#include "platform/paths.h"
#include "server/plugins/vexa_plugin_abi.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace vexa {

// Each entry pointer is valid only while the library beside it is loaded. All fields are read
// under a shared gate entry and replaced only under an exclusive one. State and PluginStats may
// stay null while the publisher is loaded, and MqttEnabled is set to true only while Pubrelay is
// loaded.
struct TPluginBridges::TLibraries {
    TDynamicLibrary Pubrelay;
    TVexaMqttConnect Connect = nullptr;
    TVexaMqttPublishConnect PublishConnect = nullptr;
    TVexaMqttPublishPing PublishPing = nullptr;
    TVexaMqttPublish Publish = nullptr;
    TVexaMqttDisconnect Disconnect = nullptr;
    TVexaMqttState State = nullptr;              // optional
    TVexaPluginStatsEntry PluginStats = nullptr; // optional
    bool MqttEnabled = false;

    TDynamicLibrary FNT4Server;
    TVexaSendToFennet SendToFennet = nullptr;
    TVexaServerFree ServerFree = nullptr;
};

void TPluginBridges::TCallGate::EnterShared() {
    // Waits while an exclusive holder has claimed the gate, including one still waiting for calls
    // to drain. A steady stream of shared calls therefore cannot hold off an unload.
    std::unique_lock lock(Lock);
    Changed.wait(lock, [this] { return !Exclusive; });
    ++Active;
}

bool TPluginBridges::TCallGate::TryEnterShared(std::chrono::milliseconds wait) {
    std::unique_lock lock(Lock);
    // Gives up after wait if the gate stays exclusive. On false, Active is untouched, so the
    // caller must not call LeaveShared.
    if (!Changed.wait_for(lock, wait, [this] { return !Exclusive; })) {
        return false;
    }
    ++Active;
    return true;
}

void TPluginBridges::TCallGate::LeaveShared() {
    std::lock_guard lock(Lock);
    // Only the last shared call to leave wakes the waiters, which is what the second wait in
    // EnterExclusive needs.
    if (--Active == 0) {
        Changed.notify_all();
    }
}

void TPluginBridges::TCallGate::EnterExclusive() {
    std::unique_lock lock(Lock);
    // A second exclusive caller queues here until the first leaves. A thread must not enter
    // exclusively while it holds a shared entry, because Active would never reach zero.
    Changed.wait(lock, [this] { return !Exclusive; });
    // Claimed before the calls in progress have returned, so that no new call starts.
    Exclusive = true;
    Changed.wait(lock, [this] { return Active == 0; });
}

void TPluginBridges::TCallGate::LeaveExclusive() {
    std::lock_guard lock(Lock);
    // Wakes both the shared callers and any exclusive caller waiting in the first wait of
    // EnterExclusive.
    Exclusive = false;
    Changed.notify_all();
}

class TPluginBridges::TSharedCall {
  public:
    // Leaving in the destructor balances every early return in the methods below. Copying is
    // deleted so that the gate is left exactly once.
    explicit TSharedCall(TCallGate& gate) : Gate(gate) { Gate.EnterShared(); }
    ~TSharedCall() { Gate.LeaveShared(); }
    TSharedCall(const TSharedCall&) = delete;
    TSharedCall& operator=(const TSharedCall&) = delete;

  private:
    TCallGate& Gate;
};

class TPluginBridges::TExclusiveCall {
  public:
    // Held for the whole swap of pointers and libraries, so no shared call sees a half-updated
    // set.
    explicit TExclusiveCall(TCallGate& gate) : Gate(gate) { Gate.EnterExclusive(); }
    ~TExclusiveCall() { Gate.LeaveExclusive(); }
    TExclusiveCall(const TExclusiveCall&) = delete;
    TExclusiveCall& operator=(const TExclusiveCall&) = delete;

  private:
    TCallGate& Gate;
};

namespace {

bool FileExists(const std::filesystem::path& path) {
    // The error_code overload does not throw; a missing file, a directory or an unreadable path
    // all give false.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// A plug-in written in C++ might throw through its C entry; the server goes on regardless.
template <typename F>
void Guarded(F&& call) {
    // An output captured by reference keeps its earlier value when the call throws, so callers
    // first set it to the failure answer, as connected and told are.
    try {
        call();
    } catch (...) {
    }
}

} // namespace

TMqttParameters MqttParametersOf(const TSettings& settings) {
    // Aggregate initialisation goes by position, so this order must stay that of TMqttParameters'
    // members.
    return {settings.MQTT_IP,       settings.MQTT_Port,     settings.MQTT_UserName,
            settings.MQTT_Password, settings.MQTT_ClientID, settings.MQTT_CAFile,
            settings.MQTT_CertFile, settings.MQTT_KeyFile};
}

std::string JsonEscaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char Digits[] = "0123456789abcdef";
                out += "\\u00";
                out += Digits[(c >> 4) & 0xF];
                out += Digits[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::u16string MqttConfigText(std::string_view serverIP, int gatewayPort,
                              const TMqttParameters& broker) {
    // Ports are written as bare JSON numbers and all texts as escaped strings. The result is
    // widened to UTF-16 because the publisher's Connect takes a 16-bit text.
    std::string text;
    text += R"({ "Vexa": { "IP": ")";
    text += JsonEscaped(serverIP);
    text += R"(", "Port": )";
    text += std::to_string(gatewayPort);
    text += R"( }, "MQTT": { "IP": ")";
    text += JsonEscaped(broker.IP);
    text += R"(", "Port": )";
    text += std::to_string(broker.Port);
    text += R"(, "Username": ")";
    text += JsonEscaped(broker.UserName);
    text += R"(", "Password": ")";
    text += JsonEscaped(broker.Password);
    text += R"(", "ClientID": ")";
    text += JsonEscaped(broker.ClientID);
    text += '"';
    // Present only when set, so that a publisher that knows nothing of TLS reads the same
    // text as before.
    const std::pair<const char*, const std::string*> tls[] = {
        {"CAFile", &broker.CAFile}, {"CertFile", &broker.CertFile}, {"KeyFile", &broker.KeyFile}};
    // The keys appear in the fixed order CAFile, CertFile, KeyFile, each only when its value is
    // non-empty.
    for (const auto& [name, value] : tls) {
        if (!value->empty()) {
            text += R"(, ")";
            text += name;
            text += R"(": ")";
            text += JsonEscaped(*value);
            text += '"';
        }
    }
    text += " } }";
    return Utf8ToUtf16(text);
}

std::optional<std::string> MqttStateLabel(int state) {
    // 1 and 2 map to the connected and retrying labels; any other value yields no label.
    switch (state) {
    case 1:
        return std::string(MqttConnectedLabel);
    case 2:
        return std::string(MqttRetryingLabel);
    default:
        return std::nullopt;
    }
}

// TLibraries is complete only in this file, so it lives behind a pointer created here.
TPluginBridges::TPluginBridges() : Libs(std::make_unique<TLibraries>()) {}

TPluginBridges::~TPluginBridges() {
    // Destroying the bridges releases and closes whichever plug-ins are still loaded.
    Unload();
}

void TPluginBridges::UpdateForwarding() {
    // Called only under an exclusive entry. GatewayData reads this flag without the gate, so it
    // skips all locking while no plug-in would take the data.
    Forwarding.store(Libs->SendToFennet != nullptr ||
                         (Libs->MqttEnabled && Libs->Publish != nullptr),
                     std::memory_order_release);
}

bool TPluginBridges::LoadPubrelay() {
    {
        TSharedCall call(Gate);
        // If the publisher is already loaded there is nothing to do. The gate is left before the
        // file is opened, so loading never blocks calls.
        if (Libs->Pubrelay.Loaded()) {
            return true;
        }
    }
    const auto path = Paths().Join(PubrelayFile);
    if (!FileExists(path)) {
        return false;
    }
    TDynamicLibrary library;
    try {
        // Load may fail by throwing or by leaving the library unloaded. Both paths end without
        // touching Libs.
        library.Load(path);
    } catch (...) {
        return false;
    }
    if (!library.Loaded()) {
        return false;
    }
    // Looked up in this order; all five or none.
    const auto connect = library.Symbol<TVexaMqttConnect>("Connect");
    const auto publishConnect = library.Symbol<TVexaMqttPublishConnect>("PublishConnect");
    const auto publishPing = library.Symbol<TVexaMqttPublishPing>("PublishPing");
    const auto publish = library.Symbol<TVexaMqttPublish>("Publish");
    const auto disconnect = library.Symbol<TVexaMqttDisconnect>("Disconnect");
    if (!connect || !publishConnect || !publishPing || !publish || !disconnect) {
        // The library may have set itself up when it was loaded; it is told before it goes.
        if (disconnect) {
            // When only some entries exist, Disconnect still runs, if present, before the library
            // is closed.
            Guarded([&] { disconnect(); });
        }
        Guarded([&] { library.Unload(); });
        return false;
    }
    const auto state = library.Symbol<TVexaMqttState>("State");
    const auto pluginStats = library.Symbol<TVexaPluginStatsEntry>("PluginStats");
    // All lookups are finished, so the gate is taken only to move the library and its pointers in.
    TExclusiveCall call(Gate);
    Libs->Pubrelay = std::move(library);
    Libs->State = state;
    Libs->PluginStats = pluginStats;
    Libs->Connect = connect;
    Libs->PublishConnect = publishConnect;
    Libs->PublishPing = publishPing;
    Libs->Publish = publish;
    Libs->Disconnect = disconnect;
    // Publishing starts with the next settings read, which sees the publisher loaded.
    Libs->MqttEnabled = false;
    UpdateForwarding();
    return true;
}

bool TPluginBridges::PubrelayLoaded() const {
    TSharedCall call(Gate);
    return Libs->Pubrelay.Loaded();
}

bool TPluginBridges::FNT4ServerLoaded() const {
    TSharedCall call(Gate);
    return Libs->FNT4Server.Loaded();
}

void TPluginBridges::ApplySettings(const TSettings& settings) {
    // Works in three phases. First it reads under a shared entry whether the exchange plug-in is
    // loaded. Then it opens a new copy outside the gate. Finally it swaps in or releases under an
    // exclusive entry, and closes the released library afterwards.
    TDynamicLibrary loaded;
    TVexaSendToFennet sendToFennet = nullptr;
    TVexaServerFree serverFree = nullptr;
    const bool wantFNT4 = settings.FNT4Server_Enabled;
    bool haveFNT4 = false;
    {
        TSharedCall call(Gate);
        haveFNT4 = Libs->FNT4Server.Loaded();
    }
    // Only the change from off to on loads the plug-in. A setting turned on while the file is
    // missing leaves loaded empty, and the exclusive phase then changes nothing but MqttEnabled.
    if (wantFNT4 && !haveFNT4) {
        const auto path = Paths().Join(FNT4ServerFile);
        if (FileExists(path)) {
            Guarded([&] { loaded.Load(path); });
        }
        if (loaded.Loaded()) {
            sendToFennet = loaded.Symbol<TVexaSendToFennet>("SendToFennet");
            serverFree = loaded.Symbol<TVexaServerFree>("ServerFree");
            if (!sendToFennet || !serverFree) {
                // Both entries are required. A library that has only ServerFree is still given its
                // ServerFree call before it is closed.
                if (serverFree) {
                    Guarded([&] { serverFree(); });
                }
                Guarded([&] { loaded.Unload(); });
                sendToFennet = nullptr;
                serverFree = nullptr;
            }
        }
    }

    TDynamicLibrary released;
    {
        TExclusiveCall call(Gate);
        if (loaded.Loaded()) {
            Libs->FNT4Server = std::move(loaded);
            Libs->SendToFennet = sendToFennet;
            Libs->ServerFree = serverFree;
        } else if (!wantFNT4 && Libs->FNT4Server.Loaded()) {
            // ServerFree runs under the exclusive entry, so no SendToFennet call is in progress
            // when the plug-in is released.
            if (Libs->ServerFree) {
                Guarded([&] { Libs->ServerFree(); });
            }
            released = std::move(Libs->FNT4Server);
            Libs->SendToFennet = nullptr;
            Libs->ServerFree = nullptr;
        }
        // Recomputed on every call; this is how a publisher loaded by LoadPubrelay starts
        // publishing.
        Libs->MqttEnabled = settings.MQTT_Enabled && Libs->Pubrelay.Loaded();
        UpdateForwarding();
    }
    // dlclose after the gate is open again: no call can reach the library any more.
    Guarded([&] { released.Unload(); });
}

std::optional<std::string> TPluginBridges::Connect(const std::u16string& config) {
    // The shared entry covers every plug-in call in this method, so an unload waits until they
    // return.
    TSharedCall call(Gate);
    if (!Libs->Pubrelay.Loaded() || !Libs->Connect) {
        return std::nullopt;
    }
    bool connected = false;
    // Any nonzero result counts as connected; a throw leaves connected false.
    Guarded([&] { connected = Libs->Connect(config.c_str()) != 0; });
    if (!connected) {
        // A publisher that says it goes on trying is shown as doing so.
        std::optional<int> state;
        if (Libs->State) {
            Guarded([&] { state = Libs->State(); });
        }
        // A missing State entry, or one that throws, gives the not-connected label.
        return std::string(state == 2 ? MqttRetryingLabel : MqttNotConnectedLabel);
    }
    static constexpr char16_t ConnectText[] = u"Connect";
    // PublishConnect is not null here, because LoadPubrelay installs it together with Connect.
    Guarded([&] { Libs->PublishConnect(ConnectText); });
    return std::string(MqttConnectedLabel);
}

std::optional<std::string> TPluginBridges::ConnectMqtt(const TSettings& settings,
                                                       std::string_view serverIP) {
    {
        // Checked under its own entry, which is left before Connect enters again. Connect repeats
        // the loaded check in case the publisher was unloaded in between.
        TSharedCall call(Gate);
        if (!settings.MQTT_Enabled || !Libs->Pubrelay.Loaded()) {
            return std::nullopt;
        }
    }
    // PortModem is the gateway port sent to the publisher.
    return Connect(MqttConfigText(serverIP, settings.PortModem, MqttParametersOf(settings)));
}

std::optional<std::string> TPluginBridges::ConnectMqttWith(const TMqttParameters& broker,
                                                           std::string_view serverIP,
                                                           int gatewayPort) {
    // Uses the given broker without consulting MQTT_Enabled; only whether the publisher is loaded
    // matters.
    return Connect(MqttConfigText(serverIP, gatewayPort, broker));
}

void TPluginBridges::PublishPing() {
    TSharedCall call(Gate);
    // Runs only while MQTT is enabled, so a publisher that is loaded but disabled gets no ping.
    if (Libs->MqttEnabled && Libs->PublishPing) {
        static constexpr char16_t PingText[] = u"On-Line";
        Guarded([&] { Libs->PublishPing(PingText); });
    }
}

std::optional<int> TPluginBridges::MqttState() const {
    TSharedCall call(Gate);
    if (!Libs->Pubrelay.Loaded() || !Libs->State) {
        return std::nullopt;
    }
    std::optional<int> state;
    // Gives nullopt when the publisher is absent, has no State entry, or State throws.
    Guarded([&] { state = Libs->State(); });
    return state;
}

std::optional<TVexaPluginStats> TPluginBridges::PublisherStats() const {
    // Long enough to pass over a settings read; an unload (the publisher's drain) is not
    // waited for.
    constexpr std::chrono::milliseconds GateWait{100};
    if (!Gate.TryEnterShared(GateWait)) {
        return std::nullopt;
    }
    // TSharedCall would wait without bound, so the bounded entry is paired with this guard, which
    // leaves the gate only because the entry succeeded.
    struct TLeave {
        TCallGate& Gate;
        ~TLeave() { Gate.LeaveShared(); }
    } leave{Gate};
    if (!Libs->Pubrelay.Loaded() || !Libs->PluginStats) {
        return std::nullopt;
    }
    TVexaPluginStats stats{};
    // Size tells the plug-in how large the caller's structure is, and the plug-in may lower it to
    // the amount it filled. A larger answer is refused, since copying it would overrun stats.
    stats.Size = sizeof stats;
    bool told = false;
    Guarded([&] { told = Libs->PluginStats(&stats) != 0; });
    if (!told || stats.Size > sizeof stats) {
        return std::nullopt;
    }
    // What lies beyond the filled size was not told: zero, whatever the plug-in left there.
    TVexaPluginStats filled{};
    // Copies only Size bytes into a zeroed structure. A Size of 0, for example, returns an
    // all-zero result, including the Size field.
    std::memcpy(&filled, &stats, stats.Size);
    return filled;
}

void TPluginBridges::GatewayData(std::int64_t idd, std::span<const std::uint8_t> data) {
    // Checked before the gate: empty data, a length that would not fit the plug-ins' 32-bit length
    // field, or no receiver all return at once.
    if (data.empty() ||
        data.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        !Forwarding.load(std::memory_order_acquire)) {
        return;
    }
    const auto length = static_cast<std::int32_t>(data.size());
    TSharedCall call(Gate);
    if (Libs->SendToFennet) {
        const auto number = static_cast<std::uint64_t>(idd);
        // The decimal reading is of the 8-digit number; a wider one has none.
        const auto decimal = number >> 32 == 0 ? DecimalReading(number) : std::nullopt;
        if (decimal) {
            Guarded([&] {
                Libs->SendToFennet(2, static_cast<std::int32_t>(*decimal), data.data(), length);
            });
        }
    }
    if (Libs->MqttEnabled && Libs->Publish) {
        const std::string hex = IddText16(static_cast<std::uint64_t>(idd));
        // Seventeen zero-initialised units with at most sixteen copied, so the text is always
        // terminated; each ASCII hex digit is widened unchanged.
        std::array<char16_t, 17> text{};
        for (std::size_t i = 0; i < 16 && i < hex.size(); ++i) {
            text[i] = static_cast<char16_t>(hex[i]);
        }
        Guarded([&] { Libs->Publish(text.data(), data.data(), length); });
    }
}

void TPluginBridges::Unload() {
    // The exchange plug-in is released and unloaded before the publisher is told anything.
    TDynamicLibrary fnt4;
    {
        // Each library is detached under an exclusive entry and closed after the gate opens again,
        // as in ApplySettings.
        TExclusiveCall call(Gate);
        if (Libs->FNT4Server.Loaded() && Libs->ServerFree) {
            Guarded([&] { Libs->ServerFree(); });
        }
        fnt4 = std::move(Libs->FNT4Server);
        Libs->SendToFennet = nullptr;
        Libs->ServerFree = nullptr;
        // From here on, forwarding depends on MQTT alone.
        UpdateForwarding();
    }
    Guarded([&] { fnt4.Unload(); });

    TDynamicLibrary pubrelay;
    {
        TExclusiveCall call(Gate);
        if (Libs->Pubrelay.Loaded() && Libs->Disconnect) {
            Guarded([&] { Libs->Disconnect(); });
        }
        pubrelay = std::move(Libs->Pubrelay);
        Libs->Connect = nullptr;
        Libs->PublishConnect = nullptr;
        Libs->PublishPing = nullptr;
        Libs->Publish = nullptr;
        Libs->Disconnect = nullptr;
        Libs->State = nullptr;
        Libs->PluginStats = nullptr;
        // Clearing MqttEnabled keeps PublishPing and GatewayData away from the publisher from now
        // on.
        Libs->MqttEnabled = false;
        UpdateForwarding();
    }
    Guarded([&] { pubrelay.Unload(); });
}

} // namespace vexa
