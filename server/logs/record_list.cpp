// The general list writer run. Rows are copied out under TablesLock a chunk at a time so
// the relay and synchronisation threads wait at most for a chunk copy, never for the file.
#include "server/logs/record_list.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "server/logs/general_list.h"
#include "server/tables/tables.h"

#include <cerrno>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

// Rows copied per hold of TablesLock.
constexpr int RowChunk = 256;
// How far below the process's own priority the writer runs.
constexpr int NiceSteps = 5;

// On Linux a nice value set through a thread id applies to that thread alone.
void LowerThisThreadPriority() {
    const pid_t tid = ::gettid();
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) {
        return;
    }
    const int wanted = current + NiceSteps > 19 ? 19 : current + NiceSteps;
    // Failing leaves the thread at normal priority, which is only slower for the others.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), wanted);
}

void WriteRow(const TGateDesc& row) {
    const std::string id = GlobalLogID(row.IDD);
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
}

} // namespace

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
    if (Worker.joinable()) {
        Worker.join();
    }
    try {
        Worker = std::thread([this] {
            LowerThisThreadPriority();
            try {
                RunOnce();
            } catch (...) {
                RunningMark.store(false);
            }
        });
    } catch (const std::system_error&) {
        RunningMark.store(false);
        return false;
    }
    return true;
}

void TRecordList::Join() {
    std::lock_guard lock(ThreadLock);
    if (Worker.joinable()) {
        Worker.join();
    }
}

bool TRecordList::WriteRows() {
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
                return true;
            }
            for (const TGateDesc& desc : chunk) {
                WriteRow(desc);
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
        failed = !WriteRows();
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
        AppendErrorText("[" + DateTimeText(Now()) + "]: RecordList Error\r\n");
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
    (void)AppendToFile(Paths().Join("ErrorThread.tmp"), text);
}

} // namespace vexa
