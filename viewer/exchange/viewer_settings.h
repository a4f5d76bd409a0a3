// The viewer's settings: the address and port of the server it watches, from its first
// command-line argument (the local server's port) or from "VexaViewer.ini" in the viewer
// program's folder when started without one, and the access key its list request carries,
// always from that file. A value that is no port (not an integer, or outside 1..65535) or no
// IPv4 address never reaches a socket, and a key that is not 32 hexadecimal digits is never
// sent: the defaults stand in for them.
#pragma once

#include "common/access_key.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexa {

class TIniFile;

inline constexpr std::uint16_t DefaultPortNumber = 10000;
inline constexpr std::string_view ViewerSettingsFileName = "VexaViewer.ini";
inline constexpr std::string_view ViewerSettingsSection = "VexaViewer";
inline constexpr std::string_view PortNumberKey = "PortNumber";
inline constexpr std::string_view AccessKeyKey = "AccessKey";
inline constexpr std::string_view ServerAddressKey = "ServerAddress";
inline constexpr std::string_view DefaultServerAddress = "127.0.0.1";

struct TViewerSettings {
    std::uint16_t PortNumber = DefaultPortNumber;
    std::string AccessKey = std::string(HistoricAccessKey);        // upper case
    std::string ServerAddress = std::string(DefaultServerAddress); // dotted IPv4
    bool operator==(const TViewerSettings&) const = default;
};

// A port from text as the settings have always read integers (blanks, sign, decimal, "$"
// or "0x" hexadecimal); nothing unless it is an integer in 1..65535.
std::optional<std::uint16_t> PortFromText(std::string_view text);

// "VexaViewer.ini" in the given folder (the viewer program's folder).
std::filesystem::path ViewerSettingsPath(const std::filesystem::path& folder);

// Reads PortNumber, ServerAddress and AccessKey from the file; a missing file, key or
// unusable value gives the default.
TViewerSettings LoadSettingsFromFile(const std::filesystem::path& file);
// The same from a file already read.
TViewerSettings ReadViewerSettings(const TIniFile& ini);
// Writes PortNumber into the file, keeping whatever else it holds (the server address and
// the access key are the operator's, the key written by the server's --new-access-key or by
// hand); false when the file could not be written.
bool SaveSettingsToFile(const std::filesystem::path& file, const TViewerSettings& settings);

// The settings at start. arguments are the command-line arguments after the program name:
// the first one, when given, decides the port (a text that is no port leaves the default)
// and the file's port and address are not used: a server starts the viewer so for itself,
// on this machine. Without arguments the file in `folder` gives the port and the address.
// The access key comes from the file either way: the server starts the viewer with its port
// as the argument, and the viewer must still carry the installation's key.
TViewerSettings StartupSettings(std::span<const std::string_view> arguments,
                                const std::filesystem::path& folder);

} // namespace vexa
