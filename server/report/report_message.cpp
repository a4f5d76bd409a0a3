// The report's numbers and the bytes of the reporter's messages. Counting is one pass over
// the tables under the caller's lock; building and checking messages touch no shared state.
#include "server/report/report_message.h"

#include "platform/file_util.h"
#include "server/core/server_state.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <cmath>

namespace vexa {
namespace {

// The integer parameters all carry pType 1 with the number in pInt64Value; the version parameter
// in ReportParameters is the one built differently, with pType 3 and a string value.
TParameter IntegerParameter(std::int32_t id, std::string name, std::int64_t value) {
    TParameter p;
    p.pID = id;
    p.pName = std::move(name);
    p.pType = 1;
    p.pInt64Value = value;
    return p;
}

// The header is built from the caller's addresses and command only, so KeepAliveContent and
// ReportContent differ in nothing here but the command word and the data.
std::vector<std::uint8_t> WithHeader(const TAddressBytes& destination, const TAddressBytes& source,
                                     std::uint16_t command, const std::vector<std::uint8_t>& data) {
    TExchangeHeader header;
    header.Destination = destination;
    header.Source = source;
    header.Command = command;
    // The central server has always received the data length plus one here.
    header.Length = static_cast<std::uint32_t>(data.size() + 1);
    return BuildContent(header, data);
}

} // namespace

std::optional<std::int64_t> DaysSinceDisconnect(TDateTime now, TDateTime disconnectTime) {
    // Non-finite times are rejected before any arithmetic, so std::llround below never receives
    // NaN or infinity.
    if (disconnectTime == 0 || !std::isfinite(disconnectTime) || !std::isfinite(now)) {
        return std::nullopt;
    }
    const double ms = std::fabs(now + 1.0 - disconnectTime) * MilliSecondsPerDay;
    // 9.0e18 lies below the largest std::int64_t (about 9.22e18), so the rounded millisecond count
    // always fits the type llround returns.
    if (ms >= 9.0e18) {
        return std::nullopt;
    }
    // Rounding to whole milliseconds before the integer division keeps floating error from
    // dropping a day: 2 days stored as 1.9999999999 rounds to exactly two days of milliseconds and
    // gives 2. Example: disconnected half a day before now gives 1.5 days, so 1.
    return std::llround(ms) / static_cast<std::int64_t>(MilliSecondsPerDay);
}

TReportStatistics CountStatistics(TDateTime now) {
    TReportStatistics stats;
    // Clients counts every client slot in use, independently of the registration rows counted
    // below.
    for (int i = 0; i < OutSlotCount; ++i) {
        if (SocketsOut[i].Use) {
            ++stats.Clients;
        }
    }
    const int count = Count();
    stats.Total = count;
    // Rows are numbered from 1 up to and including Count.
    for (int r = 1; r <= count; ++r) {
        // Packed row: fields are copied, never bound.
        const bool use = RegTable[r].Use != 0;
        const TDateTime disconnectTime = RegTable[r].DisconnectTime;
        if (!use) {
            continue;
        }
        ++stats.Online;
        const auto days = DaysSinceDisconnect(now, disconnectTime);
        // A connected row that was never disconnected (time 0) counts as Online but in no Days
        // counter.
        if (!days) {
            continue;
        }
        // The counters are cumulative: a row with 2 days is below 3, 7 and 14, so it raises
        // Days[2], Days[3] and Days[4] but not Days[0] or Days[1].
        for (std::size_t k = 0; k < ReportDayLimits.size(); ++k) {
            if (*days < ReportDayLimits[k]) {
                ++stats.Days[k];
            }
        }
    }
    return stats;
}

TReportStatistics CollectStatistics(TDateTime now) {
    // The guard holds TablesLock only for the count; Assembly and Port stay 0 here and are filled
    // by the caller without the lock.
    TTablesGuard guard;
    return CountStatistics(now);
}

int ReadAssemblyNumber(const std::filesystem::path& file) {
    const auto text = ReadTextFile(file, 4096);
    if (!text) {
        return 0;
    }
    // std::max turns any negative result of ParseAssemblyNumber into 0.
    return std::max(0, ParseAssemblyNumber(*text));
}

std::string VersionText(int assembly) {
    return "2.10 Сборка: " + std::to_string(assembly);
}

std::array<TParameter, ReportParameterCount> ReportParameters(const TReportStatistics& s) {
    TParameter version;
    version.pID = 8;
    version.pName = "Версия Vexa";
    version.pType = 3;
    version.pStringValue = VersionText(s.Assembly);
    // The array order is the pID order 0 to 9, with the version in slot 8; ReportContent writes
    // them in exactly this order.
    return {
        IntegerParameter(0, "Шлюзов OnLine", s.Online),
        IntegerParameter(1, "Клиентов подключено", s.Clients),
        IntegerParameter(2, "Шлюзов всего", s.Total),
        IntegerParameter(3, "OnLine за 1 день", s.Days[0]),
        IntegerParameter(4, "OnLine за 2 дня", s.Days[1]),
        IntegerParameter(5, "OnLine за 3 дня", s.Days[2]),
        IntegerParameter(6, "OnLine за 7 дней", s.Days[3]),
        IntegerParameter(7, "OnLine за 14 дней", s.Days[4]),
        version,
        IntegerParameter(9, "Порт подключения", s.Port),
    };
}

std::optional<std::vector<std::uint8_t>> ReportContent(const TAddressBytes& destination,
                                                       const TAddressBytes& source,
                                                       std::string_view installationCode,
                                                       TDateTime sendTime,
                                                       const TReportStatistics& stats) {
    // The writer's failures are checked once, through Ok() after all writes, so a too-long text or
    // a time without a 7-byte form yields nothing rather than a cut-off message.
    TWireWriter data;
    data.WriteU8(1);
    data.WriteText(installationCode);
    data.WriteDateTime(sendTime);
    // The count byte is ReportParameterCount, which matches the ten parameters ReportParameters
    // returns.
    data.WriteU8(static_cast<std::uint8_t>(ReportParameterCount));
    for (const TParameter& parameter : ReportParameters(stats)) {
        WriteParameter(data, parameter);
    }
    if (!data.Ok()) {
        return std::nullopt;
    }
    return WithHeader(destination, source, CommandWord(TCommandCode::Report), data.Data());
}

std::optional<std::vector<std::uint8_t>> KeepAliveContent(const TAddressBytes& destination,
                                                          const TAddressBytes& source,
                                                          std::string_view installationCode) {
    TWireWriter data;
    data.WriteU8(1);
    // The installation code is the only write that can fail here, so its result is checked
    // directly instead of through Ok().
    if (!data.WriteText(installationCode)) {
        return std::nullopt;
    }
    return WithHeader(destination, source, CommandWord(TCommandCode::KeepAlive), data.Data());
}

bool IsReportAnswer(std::span<const std::uint8_t> content, const TAddressBytes& sentDestination,
                    const TAddressBytes& sentSource) {
    // Content that SplitContent cannot split gives false.
    const auto view = SplitContent(content);
    // The answer travels the other way, so its destination must equal the source that was sent and
    // its source the destination that was sent.
    return view && view->Header.Command == ReplyWord(TCommandCode::Report) &&
           view->Header.Destination == sentSource && view->Header.Source == sentDestination;
}

bool FeedAnswerBytes(TPackage& package, std::span<const std::uint8_t> bytes,
                     const TAddressBytes& sentDestination, const TAddressBytes& sentSource) {
    bool accepted = false;
    package.Feed(bytes, [&](std::span<const std::uint8_t> content) {
        accepted = accepted || IsReportAnswer(content, sentDestination, sentSource);
    });
    return accepted;
}

} // namespace vexa
