// The MQTT publisher and the exchange plug-in as the server uses them: loading them by the
// settings, handing every gateway data block to them, pinging and unloading. A library is
// never unloaded while a call into it runs, and no table lock is ever held across a call.
#pragma once

#include "server/core/settings.h"
#include "server/plugins/vexa_plugin_abi.h"
#include "server/relay/relay_hooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexa {

// Below the installation folder.
inline constexpr const char* PubrelayFile = "Plugins/Pubrelay/Pubrelay.so";
inline constexpr const char* FNT4ServerFile = "Plugins/FNT4_VexaService/FNT4_VexaService.so";

// Texts of the settings dialog's MQTT status label.
inline constexpr const char* MqttConnectedLabel = "Связь установлена";
inline constexpr const char* MqttNotConnectedLabel = "Нет связи";
// The publisher lost its broker (or never reached it) and keeps trying.
inline constexpr const char* MqttRetryingLabel = "Нет связи, повторное подключение";

// The label for a value of the publisher's optional "State" entry; nothing for "idle" or an
// unknown value.
std::optional<std::string> MqttStateLabel(int state);

// The broker half of the configuration text: from the settings at start-up, from the
// dialog's fields for its "connect" button. Texts are UTF-8.
struct TMqttParameters {
    std::string IP;
    int Port = 0;
    std::string UserName;
    std::string Password;
    std::string ClientID;
    // TLS files of the publisher's connection; empty: not used.
    std::string CAFile;
    std::string CertFile;
    std::string KeyFile;
};
TMqttParameters MqttParametersOf(const TSettings& settings);

// A text as the inside of a JSON string: quote, backslash and control characters escaped.
std::string JsonEscaped(std::string_view value);

// The one-line JSON text Connect receives, every text value escaped. The TLS fields follow
// "ClientID" only when set.
std::u16string MqttConfigText(std::string_view serverIP, int gatewayPort,
                              const TMqttParameters& broker);

// Everything but GatewayData is called from one thread, the main loop's. The object must
// outlive every relay thread that may still hold it as the installed hook: uninstalling the
// hook does not wait for a call in progress.
class TPluginBridges final : public TRelayHooks {
  public:
    TPluginBridges();
    ~TPluginBridges() override;
    TPluginBridges(const TPluginBridges&) = delete;
    TPluginBridges& operator=(const TPluginBridges&) = delete;

    // Start-up, before the first settings read: loads the publisher when its file exists.
    // Succeeds only when all five entries are exported (already loaded counts as success);
    // otherwise whatever was loaded is disconnected and unloaded again. The result is what
    // TSettingsEnvironment::MqttPluginLoaded must say (false switches MQTT_Enabled off).
    bool LoadPubrelay();
    bool PubrelayLoaded() const;
    bool FNT4ServerLoaded() const;

    // After every settings read: the exchange plug-in is loaded or unloaded to follow
    // FNT4Server_Enabled; publishing and pinging follow MQTT_Enabled (never without the
    // publisher loaded).
    void ApplySettings(const TSettings& settings);

    // Start-up connect: only when MQTT_Enabled and the publisher is loaded. Calls Connect
    // with the configuration text and PublishConnect("Connect") when it connected. Returns
    // the status label text (the retrying one when the publisher's State says it goes on
    // trying), or nothing when no connect was attempted.
    std::optional<std::string> ConnectMqtt(const TSettings& settings, std::string_view serverIP);
    // The settings dialog's button: the same with the dialog's fields, whatever MQTT_Enabled.
    std::optional<std::string> ConnectMqttWith(const TMqttParameters& broker,
                                               std::string_view serverIP, int gatewayPort);

    // The minute timer: PublishPing("On-Line") while MQTT_Enabled and the publisher is loaded.
    void PublishPing();
    // The publisher's own account of its connection (its optional "State" entry); nothing
    // when it is not loaded or has no such entry.
    std::optional<int> MqttState() const;
    // The publisher's figures from its optional "PluginStats" entry, for the metrics
    // endpoint's thread (any thread, without TablesLock). Size says which fields it filled;
    // the rest are zero. Nothing when it is not loaded, has no such entry, has nothing to
    // tell, or is being loaded or unloaded right now: a scrape never waits for that.
    std::optional<TVexaPluginStats> PublisherStats() const;

    // Called by relay threads, concurrently with each other and with the calls above, without
    // TablesLock. SendToFennet first (when the exchange plug-in is loaded), then Publish
    // (when MQTT_Enabled and the publisher is loaded), both with the same data. Empty blocks
    // are not passed on; a number whose hexadecimal digits are not all decimal has no
    // decimal reading and is not sent to the exchange plug-in (it is still published).
    // A failing plug-in never stops the other one or the relay.
    void GatewayData(std::int64_t idd, std::span<const std::uint8_t> data) override;
    bool WantsGatewayData() const override { return Forwarding.load(std::memory_order_acquire); }

    // Shutdown: the exchange plug-in (ServerFree, unload), then the publisher (Disconnect,
    // unload). Waits for calls in progress to return; later calls find nothing loaded.
    void Unload();

  private:
    struct TLibraries;

    // Plug-in calls share the libraries; loading and unloading have them alone. New calls
    // wait while an unload waits, so a stream of data blocks cannot hold an unload off.
    class TCallGate {
      public:
        void EnterShared();
        // EnterShared unless an exclusive call holds the gate beyond this moment.
        bool TryEnterShared(std::chrono::milliseconds wait);
        void LeaveShared();
        void EnterExclusive();
        void LeaveExclusive();

      private:
        std::mutex Lock;
        std::condition_variable Changed;
        int Active = 0;
        bool Exclusive = false;
    };
    class TSharedCall;
    class TExclusiveCall;

    std::optional<std::string> Connect(const std::u16string& config);

    // Reflects under the exclusive gate whether any block would be passed on, so that a
    // relay thread with nothing to do does not touch the gate at all.
    void UpdateForwarding();

    mutable TCallGate Gate;
    std::unique_ptr<TLibraries> Libs; // guarded by Gate
    std::atomic<bool> Forwarding{false};
};

} // namespace vexa
