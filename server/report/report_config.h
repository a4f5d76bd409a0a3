// Where the reporter sends and where the address lookup asks: section "report" of
// "confign.ini", our own. Reading never fails; an installation without hosts reports
// nothing and looks up no address.
#pragma once

#include "platform/ini_file.h"

#include <array>
#include <filesystem>
#include <string>

namespace vexa {

inline constexpr const char* ReportSection = "report";
inline constexpr int DefaultReportPort = 45000;
inline constexpr std::size_t AddressHostCount = 3;

// Host texts as they go into a URL authority: a name or address, optionally ":port".
using TAddressHosts = std::array<std::string, AddressHostCount>;

struct TReportConfig {
    // The central information server; an empty name is not tried.
    std::string PrimaryHost;
    std::string ReserveHost;
    int Port = DefaultReportPort;
    // Asked in turn for "/getip.php": a dedicated address service first, then usually the
    // central server's two hosts.
    TAddressHosts AddressHosts;
    // Identifies this installation to the central server; sent with every message.
    std::string InstallationCode;

    bool Reports() const { return !PrimaryHost.empty() || !ReserveHost.empty(); }
};

// Keys "PrimaryHost", "ReserveHost", "Port" (1..65535, else 45000), "AddressHost1" to
// "AddressHost3" and "InstallationCode". Surrounding blanks of host names are dropped.
TReportConfig ReadReportConfig(const TIniFile& ini);

// 32 upper-case hexadecimal digits from the system's random source.
std::string NewInstallationCode();

// Reads the section from the settings file. A missing installation code is generated and
// written into the file once, keeping every other section and key as it was; when the file
// cannot be read it is left alone and the code lives for this run only.
TReportConfig LoadReportConfig(const std::filesystem::path& settingsFile);

} // namespace vexa
