// Starting, finding and stopping companion programs; the watchdog heartbeat; the update
// check. Nothing here waits without a bound except through the caller's wait function.
#include "server/plugins/companions.h"

#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/process_list.h"
#include "platform/text_format.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vexa {
namespace {

void DefaultWait(int milliSeconds) {
    if (milliSeconds > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliSeconds));
    }
}

void WaitFor(const TWaitFunction& wait, int milliSeconds) {
    if (wait) {
        wait(milliSeconds);
    } else {
        DefaultWait(milliSeconds);
    }
}

TRunResult Start(const std::filesystem::path& program, std::string_view exeParam) {
    const int pid = StartProcess(program, SplitArguments(exeParam), Paths().Home());
    if (pid <= 0) {
        return {errno != 0 ? errno : ENOEXEC, 0};
    }
    return {0, pid};
}

} // namespace

std::vector<std::string> SplitArguments(std::string_view exeParam) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < exeParam.size()) {
        while (i < exeParam.size() && exeParam[i] == ' ') {
            ++i;
        }
        const std::size_t start = i;
        while (i < exeParam.size() && exeParam[i] != ' ') {
            ++i;
        }
        if (i > start) {
            args.emplace_back(exeParam.substr(start, i - start));
        }
    }
    return args;
}

TRunResult RunProc(std::string_view exeFileName, std::string_view exeParam) {
    return Start(Paths().Join(exeFileName), exeParam);
}

int RunProcEx(std::string_view exeFileName, std::string_view exeParam, int timeOut, bool inAppDir,
              const TWaitFunction& wait) {
    WaitFor(wait, timeOut);
    const std::filesystem::path program =
        inAppDir ? Paths().Join(exeFileName) : std::filesystem::path(exeFileName);
    const TRunResult result = Start(program, exeParam);
    if (result.Error == 0) {
        WaitFor(wait, 1000);
    }
    return result.Error;
}

std::string GetPathFromPID(int pid) {
    if (pid <= 0) {
        return {};
    }
    std::error_code error;
    const auto link = std::filesystem::path("/proc") / std::to_string(pid) / "exe";
    std::filesystem::path target = std::filesystem::read_symlink(link, error);
    if (error) {
        return {};
    }
    // A program replaced or deleted while it runs is still the program it was started from.
    static constexpr std::string_view Deleted = " (deleted)";
    std::string text = target.string();
    if (text.size() > Deleted.size() && text.ends_with(Deleted)) {
        text.resize(text.size() - Deleted.size());
    }
    return text;
}

bool KillTask(std::string_view exeFileName) {
    if (exeFileName.empty()) {
        return false;
    }
    bool result = false;
    // ProcessesRunning leaves this process out and compares resolved paths exactly.
    for (const int pid : ProcessesRunning(Paths().Join(exeFileName))) {
        result = TerminateProcess(pid);
    }
    return result;
}

std::string HeartbeatText(TDateTime now, int wdTimer) {
    return StrFormat("[%s][%d] WDT\n", FormatDateTime(now).c_str(), wdTimer);
}

bool WriteHeartbeat(int wdTimer) {
    const auto path = Paths().Join(HeartbeatFile);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return false;
    }
    return WriteFileAtomic(path, HeartbeatText(Now(), wdTimer));
}

TWatchdogActions RealWatchdogActions(TWaitFunction wait) {
    TWatchdogActions actions;
    actions.WriteHeartbeat = [](int wdTimer) { return WriteHeartbeat(wdTimer); };
    actions.CompanionRunning = [] {
        return !ProcessesRunning(Paths().Join(KeepwardenFile)).empty();
    };
    actions.StartCompanion = [wait = std::move(wait)] {
        RunProcEx(KeepwardenFile, "", 1, true, wait);
    };
    return actions;
}

TWatchdog::TWatchdog(TWatchdogActions actions) : Actions(std::move(actions)) {}

void TWatchdog::Tick(int wdTimer) {
    const TDateTime now = Now();
    bool due = !LastHeartbeat;
    if (!due) {
        // Whole milliseconds, so that 120 s of ten-second steps is exactly 120 s and not a
        // rounding error above it.
        const long long elapsedMs = std::llround((now - *LastHeartbeat) * MilliSecondsPerDay);
        // A clock set back must not silence the heartbeat until it catches up again: the
        // watchdog would take the server for hung.
        due = elapsedMs < 0 || elapsedMs > static_cast<long long>(wdTimer) * 500;
    }
    if (due) {
        if (!Actions.WriteHeartbeat || !Actions.WriteHeartbeat(wdTimer)) {
            return;
        }
        LastHeartbeat = now;
    }
    if (Actions.CompanionRunning && !Actions.CompanionRunning() && Actions.StartCompanion) {
        Actions.StartCompanion();
    }
}

std::string UpdateArguments(int left, int top, int width, int height, int vis) {
    // 64-bit: a window geometry near the int limits must not overflow the centring.
    const long long x = static_cast<long long>(left) + (static_cast<long long>(width) - 80) / 2;
    const long long y = static_cast<long long>(top) + (static_cast<long long>(height) - 400) / 2;
    return StrFormat("VexaServer 1 %lld %lld 80 400 %d", x, y, vis);
}

TRunResult GetUpdate(int left, int top, int width, int height, int vis) {
    return RunProc(KorvelupdateFile, UpdateArguments(left, top, width, height, vis));
}

int StartGsmProbe(int portModem) {
    const auto program = Paths().Join("Plugins/Sigwatch/Gsmprobe");
    if (!ProcessesRunning(program).empty()) {
        return 0;
    }
    // StartProcess names the program itself as the first word of the argument list.
    return StartProcess(program, {StrFormat("Port=%d", portModem)}, Paths().Home());
}

} // namespace vexa
