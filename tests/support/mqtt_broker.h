// A mosquitto broker of the test's own on 127.0.0.1 and a free port, with a temporary
// configuration (and, when asked, a password file and persistence), and a recording
// subscriber on libmosquitto. The broker is always killed when the object goes.
#pragma once

#include "tests/support/temp_folder.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace vexa::test_support {

struct TMqttBrokerOptions {
    // With a user name, anonymous clients are refused and this one user is accepted.
    std::string UserName;
    std::string Password;
    // Subscriptions of persistent sessions and their queued messages survive a restart.
    bool Persistent = true;
    // A second listener with TLS that wants a client certificate, everything signed by a
    // test authority made for this broker (the openssl program makes them).
    bool Tls = false;
};

class TMqttBroker {
  public:
    // The broker program, or empty when it is not installed.
    static std::filesystem::path Program();

    explicit TMqttBroker(TMqttBrokerOptions options = {});
    ~TMqttBroker();
    TMqttBroker(const TMqttBroker&) = delete;
    TMqttBroker& operator=(const TMqttBroker&) = delete;

    // Starts it (again, on the same port) and waits until it listens.
    bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM (it saves its sessions), then SIGKILL when the time is up.
    void Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool Running();
    int Port() const { return BrokerPort; }
    // With Tls: the TLS listener's port, the authority and a client certificate and key it
    // accepts (PEM files); 0 and empty paths without.
    int TlsPort() const { return BrokerTlsPort; }
    std::filesystem::path CAFile() const { return Tls ? Folder->Path() / "ca.pem" : ""; }
    std::filesystem::path ClientCertFile() const {
        return Tls ? Folder->Path() / "client.pem" : "";
    }
    std::filesystem::path ClientKeyFile() const { return Tls ? Folder->Path() / "client.key" : ""; }
    std::string Log() const;

  private:
    std::unique_ptr<TTempFolder> Folder;
    int BrokerPort = 0;
    int BrokerTlsPort = 0;
    bool Tls = false;
    int Pid = -1;
    int Starts = 0;
};

struct TMqttMessage {
    std::string Topic;
    std::string Payload;
};

// Subscribes to "vexa/#" with QoS 1 in a persistent session, reconnecting by itself, and
// records every message it gets.
class TMqttListener {
  public:
    TMqttListener(int port, std::string userName = {}, std::string password = {});
    ~TMqttListener();
    TMqttListener(const TMqttListener&) = delete;
    TMqttListener& operator=(const TMqttListener&) = delete;

    // Waits until the subscription is acknowledged.
    bool WaitSubscribed(std::chrono::milliseconds timeout);
    // Waits until at least `count` messages have come.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<TMqttMessage> Messages() const;
    // The payloads that came on one topic, in order.
    std::vector<std::string> PayloadsOf(const std::string& topic) const;

  private:
    static void OnConnect(mosquitto* client, void* self, int rc);
    static void OnSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
    static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message);

    mosquitto* Client = nullptr;
    mutable std::mutex Lock;
    std::vector<TMqttMessage> Received;
    bool Subscribed = false;
};

} // namespace vexa::test_support
