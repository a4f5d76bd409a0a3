// The viewer's settings file and the start-up rule between it and the command line.
#include "viewer/exchange/viewer_settings.h"

#include "platform/ini_file.h"
#include "platform/socket.h"

#include <limits>

namespace vexa {

std::optional<std::uint16_t> PortFromText(std::string_view text) {
    const auto value = ParseIntText(text);
    if (!value || *value < 1 || *value > std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

std::filesystem::path ViewerSettingsPath(const std::filesystem::path& folder) {
    return folder / ViewerSettingsFileName;
}

TViewerSettings LoadSettingsFromFile(const std::filesystem::path& file) {
    return ReadViewerSettings(TIniFile(file));
}

TViewerSettings ReadViewerSettings(const TIniFile& ini) {
    TViewerSettings settings;
    // Read as text, not as an int32: "70000" must fall back to the default, not wrap.
    const std::string text = ini.ReadString(ViewerSettingsSection, PortNumberKey, "");
    if (const auto port = PortFromText(text)) {
        settings.PortNumber = *port;
    }
    // Checked here, as the connect will read it: a name or a typing error falls back to the
    // local server instead of a thread that retries an address that can never work.
    const std::string address = ini.ReadString(ViewerSettingsSection, ServerAddressKey, "");
    if (sockaddr_in parsed{}; ParseAddress(address, DefaultPortNumber, parsed)) {
        settings.ServerAddress = address;
    }
    if (auto key = AccessKeyFromText(ini.ReadString(ViewerSettingsSection, AccessKeyKey, ""))) {
        settings.AccessKey = std::move(*key);
    }
    return settings;
}

bool SaveSettingsToFile(const std::filesystem::path& file, const TViewerSettings& settings) {
    TIniFile ini(file);
    ini.WriteInteger(ViewerSettingsSection, PortNumberKey, settings.PortNumber);
    return ini.UpdateFile();
}

TViewerSettings StartupSettings(std::span<const std::string_view> arguments,
                                const std::filesystem::path& folder) {
    if (arguments.empty()) {
        return LoadSettingsFromFile(ViewerSettingsPath(folder));
    }
    TViewerSettings settings;
    settings.AccessKey = LoadSettingsFromFile(ViewerSettingsPath(folder)).AccessKey;
    if (const auto port = PortFromText(arguments.front())) {
        settings.PortNumber = *port;
    }
    return settings;
}

} // namespace vexa
