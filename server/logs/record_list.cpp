// The general list writer run. Rows are copied out under TablesLock a chunk at a time so
// the relay and synchronisation threads wait at most for a chunk copy, never for the file.
#include "server/logs/record_list.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "platform/worker_thread.h"
#include "server/logs/general_list.h"
#include "server/tables/tables.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace vexa {
namespace {

// Rows copied per hold of TablesLock.
constexpr int RowChunk = 256;
// How far below the process's own priority the writer runs.
constexpr int NiceSteps = 5;

std::string WriteRow(const TGateDesc& row) {
    std::string id = GlobalLogID(row.IDD);
    const TDateTime connect = row.ConnectTime;
    const TDateTime disconnect = row.DisconnectTime;
    const std::uint32_t inTraffic = row.TrafficAllIn;
    const std::uint32_t outTraffic = row.TrafficAllOut;
    WriteGlobalLog(id, "IMEI", row.IMEI.View());
    WriteGlobalLog(id, "RSSI", StrFormat("%u", static_cast<unsigned>(row.RSSI)));
    WriteGlobalLog(id, "Connect", DateTimeText(connect));
    WriteGlobalLog(id, "Disconnect", DateTimeText(disconnect));
    WriteGlobalLog(id, "In traffic", StrFormat("%u", inTraffic));
    WriteGlobalLog(id, "Out traffic", StrFormat("%u", outTraffic));
    WriteGlobalLog(id, "Note #1", row.Info1.View());
    WriteGlobalLog(id, "Note #2", row.Info2.View());
    return id;
}

} // namespace

// One run on a frame of its own: a single pass, after which the thread ends. Its error
// line (a run that threw past its own guard) writes the moment as the general list does.
class TRecordList::TRunThread final : public TWorkerThread {
  public:
    explicit TRunThread(TRecordList& owner)
        : TWorkerThread("RecordList", {.ErrorTime = DateTimeText, .NiceSteps = NiceSteps}),
          Owner(owner) {}
    ~TRunThread() override { Stop(); }

  private:
    void Pass() override {
        Terminate(); // one run only, however it ends
        Owner.RunOnce();
    }

    TRecordList& Owner;
};

TRecordList::TRecordList() = default;

TRecordList::TRecordList(TRowHook afterRow) : AfterRow(std::move(afterRow)) {}

TRecordList::~TRecordList() {
    RequestStop();
    Join();
}

bool TRecordList::StartIfIdle() {
    std::lock_guard lock(ThreadLock);
    bool idle = false;
    if (!RunningMark.compare_exchange_strong(idle, true)) {
        return false;
    }
    // The previous run has cleared its mark, so its thread is at most returning.
    Worker.reset();
    try {
        Worker = std::make_unique<TRunThread>(*this);
        Worker->Start();
    } catch (...) {
        Worker.reset();
        RunningMark.store(false);
        return false;
    }
    return true;
}

void TRecordList::Join() {
    std::lock_guard lock(ThreadLock);
    if (Worker) {
        Worker->WaitFor();
    }
}

bool TRecordList::WriteRows(std::unordered_set<std::string>& listed, bool& allRows) {
    allRows = false;
    try {
        std::vector<TGateDesc> chunk;
        chunk.reserve(RowChunk);
        int row = 1;
        for (;;) {
            chunk.clear();
            {
                TTablesGuard guard;
                const int count = Count();
                for (int r = row; r <= count && static_cast<int>(chunk.size()) < RowChunk; ++r) {
                    chunk.push_back(RegTable[r]);
                }
            }
            if (chunk.empty()) {
                allRows = true;
                return true;
            }
            for (const TGateDesc& desc : chunk) {
                listed.insert(WriteRow(desc));
                if (AfterRow) {
                    AfterRow(row);
                }
                ++row;
                if (StopRequested.load()) {
                    return true;
                }
            }
        }
    } catch (...) {
        return false;
    }
}

void TRecordList::RunOnce() {
    RunningMark.store(true);
    // The mark must drop however the run ends, or the minute timer would never start the
    // writer again.
    struct TClearMark {
        std::atomic<bool>& Mark;
        ~TClearMark() { Mark.store(false); }
    } clearMark{RunningMark};

    bool failed = false;
    try {
        std::unordered_set<std::string> listed;
        bool allRows = false;
        failed = !WriteRows(listed, allRows);
        // Only a run that saw every row knows which gateways have left the list.
        if (allRows) {
            RetireAgedGlobalLog(listed, Now() - GeneralListKeepDays, GeneralListOldFile());
        }
        const std::filesystem::path working = GeneralListWorkingFile();
        std::error_code error;
        std::filesystem::create_directories(working.parent_path(), error);
        // A failed write of the working copy leaves GeneralList.ini as the last good run.
        if (CloseGlobalLog(working)) {
            CopyFileAtomic(working, GeneralListFile());
        }
    } catch (...) {
        failed = true;
    }
    if (failed) {
        // Written before the flush below, so that the run's own failure is in this minute's
        // file.
        AppendThreadError("RecordList", DateTimeText);
    }
    FlushErrorText();
}

void FlushErrorText() {
    std::string text = TakeErrorText();
    if (text.empty()) {
        return;
    }
    text += "\r\n";
    // Best effort: the messages are gone either way once taken.
    (void)AppendToFileRotated(Paths().Join("ErrorThread.tmp"), text, ErrorLogLimit);
}

} // namespace vexa
