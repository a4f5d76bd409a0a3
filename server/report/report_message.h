// What the reporter sends and what it accepts back: the statistics of a report, the report
// and keep-alive contents, and the check of the central server's answer. Pure functions
// over values, except the counting, which reads the tables under the caller's TablesLock.
#pragma once

#include "common/command_codes.h"
#include "common/exchange_codec.h"
#include "common/package.h"
#include "platform/datetime.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

inline constexpr std::size_t ReportParameterCount = 10;
// The day limits of the "OnLine за N дней" counters, in parameter order.
inline constexpr std::array<int, 5> ReportDayLimits = {1, 2, 3, 7, 14};

using TAddressBytes = std::array<std::uint8_t, 4>;

struct TReportStatistics {
    std::int64_t Online = 0;  // rows 1..Count with Use set
    std::int64_t Clients = 0; // client slots 0..41999 with Use set
    std::int64_t Total = 0;   // Count
    // Connected rows with d below each of ReportDayLimits.
    std::array<std::int64_t, ReportDayLimits.size()> Days{};
    int Assembly = 0; // build number
    int Port = 0;     // PortIn
};

// Whole days between (now + 24 hours) and a disconnection time, counted in milliseconds so
// that a whole number of days is not one less; nothing for a time that is 0 (never
// disconnected) or not a number.
std::optional<std::int64_t> DaysSinceDisconnect(TDateTime now, TDateTime disconnectTime);

// Counts the tables as they are at now. Called WITH TablesLock held; takes no lock and only
// reads. Assembly and Port are left 0 for the caller.
TReportStatistics CountStatistics(TDateTime now);
// The same in one short hold of TablesLock.
TReportStatistics CollectStatistics(TDateTime now);

// The build number of an "Assembly.bin": its first line as a decimal integer; a missing or
// unreadable file, a text that is not a number or a negative number give 0.
int ReadAssemblyNumber(const std::filesystem::path& file);
// "2.10 Сборка: " and the build number.
std::string VersionText(int assembly);

// The ten parameters in pID order.
std::array<TParameter, ReportParameterCount> ReportParameters(const TReportStatistics& stats);

// Header and data of a report (TCommandCode::Report): the byte 1, the installation code, the
// sending time, the count 10 and the parameters; the length field holds the data length
// plus 1. Nothing when a text is too long or the time has no 7-byte form.
std::optional<std::vector<std::uint8_t>> ReportContent(const TAddressBytes& destination,
                                                       const TAddressBytes& source,
                                                       std::string_view installationCode,
                                                       TDateTime sendTime,
                                                       const TReportStatistics& stats);
// Header and data of a keep-alive (TCommandCode::KeepAlive): the byte 1 and the installation code.
std::optional<std::vector<std::uint8_t>> KeepAliveContent(const TAddressBytes& destination,
                                                          const TAddressBytes& source,
                                                          std::string_view installationCode);

// True for the central server's answer to a report sent from `sentSource` to
// `sentDestination`: the reply to TCommandCode::Report, its destination the source sent, its source
// the destination sent. The data is not read.
bool IsReportAnswer(std::span<const std::uint8_t> content, const TAddressBytes& sentDestination,
                    const TAddressBytes& sentSource);

// Feeds received bytes to the receiver and tells whether an accepted answer was among the
// frames completed by them. Frames that are not the answer are dropped.
bool FeedAnswerBytes(TPackage& package, std::span<const std::uint8_t> bytes,
                     const TAddressBytes& sentDestination, const TAddressBytes& sentSource);

} // namespace vexa
