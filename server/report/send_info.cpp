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
#include <pthread.h>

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
    : Config(std::move(config)), Timings(timings), Collect(std::move(collect)),
      Lookup(std::move(lookup)) {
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

void ThSendInfo::Start() {
    std::lock_guard lock(StartMutex);
    if (Thread.joinable() || Stopped) {
        return;
    }
    Thread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void ThSendInfo::Stop() {
    std::lock_guard lock(StartMutex);
    Stopped = true;
    if (Thread.joinable() && Thread.get_id() != std::this_thread::get_id()) {
        Thread.request_stop();
        Thread.join();
    }
}

TReportStatistics ThSendInfo::DefaultCollect() const {
    TReportStatistics stats = CollectStatistics(Now());
    stats.Assembly = ReadAssemblyNumber(Paths().Join("Assembly.bin"));
    stats.Port = CurrentSettings()->PortModem;
    return stats;
}

void ThSendInfo::Execute(std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "SendInfo");
    const TStopWake wake(stop);
    TPassSchedule schedule{std::chrono::milliseconds(Timings.PassMs),
                           std::chrono::milliseconds(Timings.ReportMs)};
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(WaitMutex);
            WaitCv.wait_until(lock, stop, schedule.NextPass(), [] { return false; });
        }
        if (stop.stop_requested()) {
            break;
        }
        const bool report = schedule.BeginPass(std::chrono::steady_clock::now());
        PassCount.fetch_add(1, std::memory_order_acq_rel);
        // Without a central server there is nothing to keep up; the thread only waits for
        // its stop, so that start and exit stay the same for every installation.
        if (!Config.Reports()) {
            continue;
        }
        try {
            RunPass(report, stop, wake.Fd());
        } catch (...) {
            // An address that is not dotted, a text too long to encode, a thread or socket
            // that could not be made: the pass has failed and the next one starts afresh.
            CloseConnection();
        }
    }
    CloseConnection();
}

bool ThSendInfo::EnsureConnected(std::stop_token stop, int wakeFd) {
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
        const int fd = ConnectWithTimeout(*address, Config.Port, Timings.ConnectMs, wakeFd);
        if (fd >= 0) {
            Socket = fd;
            return true;
        }
    }
    return false;
}

void ThSendInfo::RunPass(bool report, std::stop_token stop, int wakeFd) {
    TReportStatistics stats;
    if (report) {
        stats = Collect();
    }
    if (!EnsureConnected(stop, wakeFd)) {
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
    if (AwaitReportAnswer(Socket, destination, source, Timings.AnswerMs, wakeFd) !=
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
