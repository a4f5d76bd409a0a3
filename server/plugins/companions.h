// The separate programs the server starts and stops (watchdog, updater, GSM monitor, log
// converter, viewer), the watchdog's heartbeat file and the update check. Programs are
// executed directly, never through a shell, and only ever signalled by their exact path.
#pragma once

#include "platform/datetime.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// Below the installation folder.
inline constexpr const char* KeepwardenFile = "Keepwarden";
inline constexpr const char* KorvelupdateFile = "Korvelupdate";
inline constexpr const char* HeartbeatFile = "Temp/WDTime.tmp";
// Seconds between two watchdog ticks.
inline constexpr int WatchdogTickSeconds = 10;

struct TRunResult {
    int Error = 0;     // 0, or the errno of the failed start
    int ProcessID = 0; // the started process, 0 when the start failed
};

// The arguments of a command line text: the words between blanks. There is no shell
// between us and the program, so no quoting is interpreted; the companions' arguments are
// plain words ("Port=10000", "-zip", numbers).
std::vector<std::string> SplitArguments(std::string_view exeParam);

// Starts installation folder + exeFileName with the arguments of exeParam in the
// installation folder, and returns at once.
TRunResult RunProc(std::string_view exeFileName, std::string_view exeParam);

// How RunProcEx waits; the main loop passes a wait that keeps serving its events, tests
// one that returns at once. Empty: sleep.
using TWaitFunction = std::function<void(int milliSeconds)>;

// Waits timeOut ms, starts exeFileName (below the installation folder when inAppDir, else
// as given) with the arguments of exeParam, then waits one more second. Returns 0 or the
// errno of the failed start. There is no "ready for input" on Linux: the start returns once
// the program has been executed, and the second that follows lets it settle.
int RunProcEx(std::string_view exeFileName, std::string_view exeParam, int timeOut, bool inAppDir,
              const TWaitFunction& wait = {});

// The file a running process was started from, or empty when it cannot be read.
std::string GetPathFromPID(int pid);

// SIGTERM to every other process that runs installation folder + exeFileName. Paths are
// compared exactly: Linux file names differ by case, so "keepwarden" is another program.
// Never signals this process. Returns whether the last signal was delivered; false when
// no process matched.
bool KillTask(std::string_view exeFileName);

// "[dd.MM.yyyy HH:mm:ss][<wdTimer>] WDT\n".
std::string HeartbeatText(TDateTime now, int wdTimer);
// Rewrites Temp/WDTime.tmp as a whole (creating Temp); false on a file error.
bool WriteHeartbeat(int wdTimer);

// The watchdog timer's work, one call per tick (and one at start-up, which writes the
// heartbeat and starts the watchdog). What it does to the outside is injectable.
struct TWatchdogActions {
    std::function<bool(int wdTimer)> WriteHeartbeat;
    std::function<bool()> CompanionRunning;
    std::function<void()> StartCompanion;
};
// The real actions: the heartbeat file, the processes running installation folder +
// "Keepwarden", and RunProcEx of it with 1 ms before and `wait` for the settling second.
TWatchdogActions RealWatchdogActions(TWaitFunction wait = {});

class TWatchdog {
  public:
    explicit TWatchdog(TWatchdogActions actions = RealWatchdogActions());

    // Rewrites the heartbeat when more than wdTimer / 2 seconds have passed since the last
    // one (always on the first tick, and when the clock was set back past it), then starts
    // the watchdog program unless it runs. A failed heartbeat write ends the tick.
    void Tick(int wdTimer);

  private:
    TWatchdogActions Actions;
    std::optional<TDateTime> LastHeartbeat;
};

// The updater's arguments for a main window at left, top, width, height:
// "VexaServer 1 X Y 80 400 vis", X and Y centring an 80 x 400 window on it (quotients
// truncated toward zero).
std::string UpdateArguments(int left, int top, int width, int height, int vis);

// Starts the updater with those arguments.
TRunResult GetUpdate(int left, int top, int width, int height, int vis);

// The GSM monitoring companion of this folder, started with "Port=<portModem>" as its first
// argument unless a copy of it already runs. Returns the new process's id, 0 when one was
// running, -1 when it could not be started.
int StartGsmProbe(int portModem);

} // namespace vexa
