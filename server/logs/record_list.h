// TRecordList: the once-a-minute writer of the general list and flusher of ErrorText. It
// copies rows under TablesLock in small chunks and never holds the lock while formatting
// or writing; it never leaves its running mark set, and never outlives its owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace vexa {

class TRecordList {
  public:
    // Called after each row with the row number (tests use it to stop a run midway).
    using TRowHook = std::function<void(int row)>;

    TRecordList();
    explicit TRecordList(TRowHook afterRow);
    // Asks a running pass to stop after its current row, then waits for it.
    ~TRecordList();
    TRecordList(const TRecordList&) = delete;
    TRecordList& operator=(const TRecordList&) = delete;

    // Starts one run on a thread of its own ("RecordList", lowered priority: nice + 5).
    // False, and nothing started, while a run is still going on or when no thread can be
    // made.
    bool StartIfIdle();
    bool Running() const { return RunningMark.load(); }
    // Waits until the current run (if any) has ended.
    void Join();

    // The services were stopped: a run stops after its current row (the file is still
    // written with the rows done). ClearStop when they are started again.
    void RequestStop() { StopRequested.store(true); }
    void ClearStop() { StopRequested.store(false); }

    // One whole run on the calling thread: the rows into the general list, the sections
    // aged out retired to "GeneralList.old.ini" (GeneralListKeepDays), the working copy
    // written, "GeneralList.ini" replaced by it, ErrorText flushed to
    // "ErrorThread.tmp". Used by the thread; tests call it directly, never while a run
    // started by StartIfIdle is going on.
    void RunOnce();

  private:
    class TRunThread;

    // False when the row loop ended with an error. listed gets the section name of every
    // row written; allRows tells whether the loop went through every row.
    bool WriteRows(std::unordered_set<std::string>& listed, bool& allRows);

    TRowHook AfterRow;
    std::atomic<bool> RunningMark{false};
    std::atomic<bool> StopRequested{false};
    std::mutex ThreadLock; // guards Worker
    std::unique_ptr<TRunThread> Worker;
};

// "ErrorThread.tmp" grows to this size at most; the flush that would take it beyond first
// moves it to "ErrorThread.tmp.1" (replacing the older one).
inline constexpr std::int64_t ErrorLogLimit = 4 << 20;

// Appends ErrorText and one CR LF to "ErrorThread.tmp" and empties ErrorText; best effort
// (the text is dropped when the file cannot be written). Nothing is written when empty.
void FlushErrorText();

} // namespace vexa
