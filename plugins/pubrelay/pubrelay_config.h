// The publisher's reading of the one-line JSON configuration text the server passes to
// Connect. Outside input: any text gives either a configuration or a reason, never a crash;
// nesting, text and number sizes are bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::pubrelay {

struct TPubrelayConfig {
    // The server's own address and gateway port: informational, shown in the log.
    std::string ServerIP;
    int ServerPort = 0;

    std::string Host;
    int Port = 1883;
    std::string UserName; // empty: no credentials are sent
    std::string Password;
    std::string ClientID; // empty: the broker assigns one
    // TLS is on when CAFile is given; CertFile and KeyFile (both or neither) authenticate
    // this client.
    std::string CAFile;
    std::string CertFile;
    std::string KeyFile;

    // The queue of messages not yet acknowledged by the broker.
    std::size_t QueueLimit = 100000;
    std::size_t QueueBytes = 64u << 20;
    // The longest pause between reconnection attempts (they start at one second).
    int RetryMaxSeconds = 30;
    // How long Connect waits for the broker's first answer before it reports "not connected"
    // (and goes on trying in the background).
    int ConnectWaitMs = 3000;
};

struct TConfigResult {
    std::optional<TPubrelayConfig> Config;
    std::string Error; // why there is no configuration
};

// Reads the configuration text: a JSON object with the objects "Vexa" and "MQTT". "MQTT"
// must hold "IP" (a non-empty text) and "Port" (1..65535); everything else is optional,
// unknown fields are ignored, a known field of the wrong type is an error.
TConfigResult ParsePubrelayConfig(std::string_view utf8);

// Zero-terminated UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, null gives "".
std::string Utf16ToUtf8(const char16_t* text);

} // namespace vexa::pubrelay
