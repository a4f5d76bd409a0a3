// ThSendInfo: the reporter thread. It keeps one connection to the central information
// server, sends a keep-alive every pass and a report with the statistics every report
// period, and waits for the report's answer. It waits for its wake between passes; a stop
// ends any wait at once and a request in progress within its timeout.
#pragma once

#include "platform/worker_thread.h"
#include "server/report/get_ip.h"
#include "server/report/report_config.h"
#include "server/report/report_message.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace vexa {

struct TReportTimings {
    int PassMs = 60000;    // one pass (a keep-alive or a report) per period
    int ReportMs = 900000; // a report at the first pass and then once per period
    int AnswerMs = 10000;  // the wait for a report's answer
    int ConnectMs = 5000;  // resolving and connecting, each
    THttpLimits Http;      // each address request
};

// When passes and reports are due. The next pass time is set before any network work, so
// whatever a pass does the rate stays one per period; a report due while the central
// server cannot be reached is not repeated before its next period.
class TPassSchedule {
  public:
    using TTime = std::chrono::steady_clock::time_point;

    TPassSchedule(std::chrono::milliseconds pass, std::chrono::milliseconds report)
        : Pass(pass), Report(report) {}

    // The first pass is due at once and is a report.
    TTime NextPass() const { return NextPassTime; }
    // Begins the pass at now: true when it is a report pass.
    bool BeginPass(TTime now);

  private:
    std::chrono::milliseconds Pass;
    std::chrono::milliseconds Report;
    TTime NextPassTime{};
    TTime NextReportTime{};
    bool Started = false;
};

class ThSendInfo final : public TWorkerThread {
  public:
    // The statistics of a report pass; by default the tables counted at Now(), the build
    // number from "Assembly.bin" and PortIn of the current settings.
    using TCollect = std::function<TReportStatistics()>;
    // The external address of a pass; by default GetIP over the configured address hosts.
    using TLookup = std::function<std::string(std::stop_token)>;

    explicit ThSendInfo(TReportConfig config, TReportTimings timings = {}, TCollect collect = {},
                        TLookup lookup = {});
    // Stops and joins.
    ~ThSendInfo() override;

    // Start(): a second call, or a call after Stop, does nothing. Stop(): ends the current
    // wait, closes the connection and joins; safe to call twice.

    // Passes begun so far and reports answered so far (tests watch these).
    std::uint64_t Passes() const { return PassCount.load(std::memory_order_acquire); }
    std::uint64_t AnsweredReports() const { return AnswerCount.load(std::memory_order_acquire); }

  private:
    // The frame's steps, on the thread.
    // Waits for the pass that is due, then keeps the connection up and sends.
    void Pass() override;
    // An address that is not dotted, a text too long to encode, a thread or socket that
    // could not be made: the pass has failed and the next one starts afresh.
    void AfterFailedPass() override;
    void Finish() override;

    void RunPass(bool report);
    bool EnsureConnected();
    void CloseConnection();
    TReportStatistics DefaultCollect() const;

    const TReportConfig Config;
    const TReportTimings Timings;
    TCollect Collect;
    TLookup Lookup;
    TPassSchedule Schedule; // the thread's own
    int Socket = -1;        // the connection, used by the thread only
    std::atomic<std::uint64_t> PassCount{0};
    std::atomic<std::uint64_t> AnswerCount{0};
};

} // namespace vexa
