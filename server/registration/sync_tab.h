// Table synchronisation: brings the gateway list up to date from the live slots about every
// 10 seconds (new rows, identity, traffic, minute marks, offline marks, the once-a-minute
// client columns and deletion marks). A pass never waits or does I/O under TablesLock.
#pragma once

#include "platform/datetime.h"
#include "platform/worker_thread.h"
#include "server/core/settings.h"
#include "server/tables/shared_flags.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace vexa {

// Kept by the thread from one pass to the next.
struct TSyncState {
    // Bit index (minute of the day mod 64) of the previous pass; a change starts the
    // once-a-minute work. 0 at creation, as the thread's own field.
    int LastMinuteBit = 0;
};

// One synchronisation pass at time now, WITH TablesLock held by the caller. Reads
// GateDel_Enabled, GateDelDepth and AutoPortEnabled from settings, SyncTimeOut and
// ClientTimeOut from the working values and AutoPortNumber through FindFreePort. Every row
// it changes in a way the list shows gets Change; the change marks for the log senders
// are made later by the display tick. Never throws for a bad slot: one slot's failure is
// swallowed and the next slot is handled.
void SyncPass(TSyncState& state, TDateTime now, const TSettings& settings);

// The synchronisation thread. Runs a pass at once, then one per period, waiting for its
// wake in between, and one last pass when stopped. A pass that throws adds
// "[date time]: SyncTab Error" + CR LF to ErrorText; TabChanged is set after every pass.
class TSyncTab final : public TWorkerThread {
  public:
    static constexpr int DefaultPeriodMs = 10000;
    // A pass: by default locks TablesLock and runs SyncPass with Now() and
    // *CurrentSettings(). Tests give their own.
    using TPass = std::function<void()>;

    // periodMs below 1 gives the default.
    explicit TSyncTab(int periodMs = DefaultPeriodMs, TPass pass = {});
    // Stops (with the last pass) and joins.
    ~TSyncTab() override;

    // Start(): a second call, or a call after Stop, does nothing. Stop(): ends the waiting
    // at once, runs the last pass and joins; safe to call twice, never from the pass itself.

    // Passes run so far (including failed ones and the last one).
    std::uint64_t Passes() const { return PassCount.load(std::memory_order_acquire); }

  private:
    // The frame's steps, on the thread.
    void Pass() override;
    void AfterFailedPass() override;
    void Finish() override;

    void RunPass();
    void DefaultPass();
    // What follows every pass, failed or not.
    void PassDone();

    const int PeriodMs;
    TPass SyncStep;
    TSyncState State; // used by the default pass, on the thread only
    std::atomic<std::uint64_t> PassCount{0};
};

} // namespace vexa
