// Section "report" of the settings file. The installation code is the one value the server
// writes there itself, and only when it is missing, so an operator's hosts are never
// touched.
#include "server/report/report_config.h"

#include <cstdint>
#include <random>
#include <string_view>

namespace vexa {
namespace {

std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

TReportConfig ReadReportConfig(const TIniFile& ini) {
    TReportConfig config;
    config.PrimaryHost = Trimmed(ini.ReadString(ReportSection, "PrimaryHost", ""));
    config.ReserveHost = Trimmed(ini.ReadString(ReportSection, "ReserveHost", ""));
    const int port = ini.ReadInteger(ReportSection, "Port", DefaultReportPort);
    config.Port = port >= 1 && port <= 65535 ? port : DefaultReportPort;
    for (std::size_t i = 0; i < AddressHostCount; ++i) {
        const std::string key = "AddressHost" + std::to_string(i + 1);
        config.AddressHosts[i] = Trimmed(ini.ReadString(ReportSection, key, ""));
    }
    config.InstallationCode = Trimmed(ini.ReadString(ReportSection, "InstallationCode", ""));
    return config;
}

std::string NewInstallationCode() {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::random_device source;
    std::string code;
    code.reserve(32);
    while (code.size() < 32) {
        std::uint32_t word = source();
        for (int i = 0; i < 8 && code.size() < 32; ++i, word >>= 4) {
            code.push_back(Digits[word & 0xF]);
        }
    }
    return code;
}

TReportConfig LoadReportConfig(const std::filesystem::path& settingsFile) {
    TIniFile ini(settingsFile);
    TReportConfig config = ReadReportConfig(ini);
    if (config.InstallationCode.empty()) {
        config.InstallationCode = NewInstallationCode();
        // An unreadable file is not replaced by one holding only this section.
        if (ini.Loaded()) {
            ini.WriteString(ReportSection, "InstallationCode", config.InstallationCode);
            ini.UpdateFile();
        }
    }
    return config;
}

} // namespace vexa
