// The reporter's passes. Statistics are counted in one short hold of TablesLock; resolving,
// connecting, the address lookup, sending and the answer wait all happen without it, each
// bounded in time and ended by a stop request. A failed step closes the connection and the
// next pass connects again; nothing here is shown to the operator.
#include "server/report/send_info.h"

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/report/report_net.h"

#include <arpa/inet.h>
#include <cstring>

namespace vexa {
namespace {

TAddressBytes BytesOf(in_addr address) {
    TAddressBytes bytes{};
    std::memcpy(bytes.data(), &address.s_addr, bytes.size());
    return bytes;
}

} // namespace

bool TPassSchedule::BeginPass(TTime now) {
    NextPassTime = now + Pass;
    if (!Started || now >= NextReportTime) {
        Started = true;
        NextReportTime = now + Report;
        return true;
    }
    return false;
}

ThSendInfo::ThSendInfo(TReportConfig config, TReportTimings timings, TCollect collect,
                       TLookup lookup)
    : TWorkerThread("SendInfo", {.ErrorLine = false}), Config(std::move(config)), Timings(timings),
      Collect(std::move(collect)), Lookup(std::move(lookup)),
      Schedule(std::chrono::milliseconds(Timings.PassMs),
               std::chrono::milliseconds(Timings.ReportMs)) {
    if (!Collect) {
        Collect = [this] { return DefaultCollect(); };
    }
    if (!Lookup) {
        Lookup = [hosts = Config.AddressHosts, http = Timings.Http](std::stop_token stop) {
            return GetIP(hosts, stop, http);
        };
    }
}

ThSendInfo::~ThSendInfo() {
    Stop();
}

TReportStatistics ThSendInfo::DefaultCollect() const {
    TReportStatistics stats = CollectStatistics(Now());
    stats.Assembly = ReadAssemblyNumber(Paths().Join("Assembly.bin"));
    stats.Port = CurrentSettings()->PortModem;
    return stats;
}

void ThSendInfo::Pass() {
    while (std::chrono::steady_clock::now() < Schedule.NextPass()) {
        WaitForWakeUntil(Schedule.NextPass());
        if (Terminated()) {
            return;
        }
    }
    const bool report = Schedule.BeginPass(std::chrono::steady_clock::now());
    PassCount.fetch_add(1, std::memory_order_acq_rel);
    // Without a central server there is nothing to keep up; the thread only waits for its
    // stop, so that start and exit stay the same for every installation.
    if (Config.Reports()) {
        RunPass(report);
    }
}

void ThSendInfo::AfterFailedPass() {
    CloseConnection();
}

void ThSendInfo::Finish() {
    CloseConnection();
}

bool ThSendInfo::EnsureConnected() {
    const std::stop_token stop = StopToken();
    if (IsSocket(Socket) && !DrainStaleInput(Socket)) {
        CloseConnection();
    }
    if (IsSocket(Socket)) {
        return true;
    }
    for (const std::string* host : {&Config.PrimaryHost, &Config.ReserveHost}) {
        if (host->empty() || stop.stop_requested()) {
            continue;
        }
        // A name that does not resolve is not connected to; no other host stands in for it.
        const auto address = ResolveHost(*host, std::chrono::milliseconds(Timings.ConnectMs), stop);
        if (!address) {
            continue;
        }
        const int fd = ConnectWithTimeout(*address, Config.Port, Timings.ConnectMs, WakeFd());
        if (fd >= 0) {
            Socket = fd;
            return true;
        }
    }
    return false;
}

void ThSendInfo::RunPass(bool report) {
    const std::stop_token stop = StopToken();
    TReportStatistics stats;
    if (report) {
        stats = Collect();
    }
    if (!EnsureConnected()) {
        return;
    }
    // The header names the primary host even when the reserve one answered.
    const auto primary =
        ResolveHost(Config.PrimaryHost, std::chrono::milliseconds(Timings.ConnectMs), stop);
    const TAddressBytes destination = primary ? BytesOf(*primary) : TAddressBytes{127, 0, 0, 1};
    const TDateTime sendTime = Now();
    const std::string sourceText = Lookup(stop);
    sockaddr_in parsed{};
    if (!ParseAddress(sourceText, 0, parsed)) {
        CloseConnection();
        return;
    }
    const TAddressBytes source = BytesOf(parsed.sin_addr);

    const auto content =
        report ? ReportContent(destination, source, Config.InstallationCode, sendTime, stats)
               : KeepAliveContent(destination, source, Config.InstallationCode);
    if (!content || !SendPackage(Socket, *content)) {
        CloseConnection();
        return;
    }
    if (!report) {
        return;
    }
    if (AwaitReportAnswer(Socket, destination, source, Timings.AnswerMs, WakeFd()) !=
        TAnswerResult::Accepted) {
        CloseConnection();
        return;
    }
    AnswerCount.fetch_add(1, std::memory_order_acq_rel);
}

void ThSendInfo::CloseConnection() {
    if (IsSocket(Socket)) {
        DisconnectSocket(Socket);
    }
    Socket = -1;
}

} // namespace vexa
