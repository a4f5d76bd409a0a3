// Companion programs: starting them with their arguments, finding and ending them by exact
// path, the heartbeat file and the watchdog's timing with a fixed clock, the update check.
// The companion is a small idle program copied into the test's installation folder.
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/process_list.h"
#include "server/plugins/companions.h"
#include "tests/support/wait_until.h"
#include "tests/unit/plugins/plugins_test_home.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace vexa {
namespace {

using Lines = std::vector<std::string>;

// Ends every process a test started, whatever the test's outcome.
class TStartedProcesses {
  public:
    ~TStartedProcesses() {
        for (const int pid : Pids) {
            TerminateProcess(pid);
            WaitProcess(pid, 5000);
        }
    }
    void Add(int pid) { Pids.push_back(pid); }

  private:
    std::vector<int> Pids;
};

// Polls until the process's command line can be read (a process inside exec reads empty).
std::vector<std::string> ArgumentsOf(int pid) {
    std::vector<std::string> args;
    test_support::WaitUntil(
        [&] {
            args = ProcessArguments(pid);
            return !args.empty();
        },
        std::chrono::seconds(2), std::chrono::milliseconds(20));
    return args;
}

// Processes other than this one running the file, polled until there are `count`.
std::vector<int> WaitForRunning(const std::filesystem::path& exe, std::size_t count) {
    std::vector<int> pids;
    test_support::WaitUntil(
        [&] {
            pids = ProcessesRunning(exe);
            return pids.size() == count;
        },
        std::chrono::seconds(2), std::chrono::milliseconds(20));
    return pids;
}

TEST(SplitArguments, TakesTheWordsBetweenBlanks) {
    struct TCase {
        const char* Text;
        Lines Expected;
    };
    const TCase cases[] = {
        {"", {}},
        {"   ", {}},
        {"Port=10000", {"Port=10000"}},
        {"  -zip  a   b ", {"-zip", "a", "b"}},
        // No shell: quotes are characters like any other.
        {"\"a b\" $HOME;x", {"\"a", "b\"", "$HOME;x"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(SplitArguments(c.Text), c.Expected);
    }
}

TEST(UpdateArguments, CentreAnEightyByFourHundredWindow) {
    struct TCase {
        int Left, Top, Width, Height, Vis;
        const char* Expected;
    };
    const TCase cases[] = {
        {100, 50, 1000, 700, 0, "VexaServer 1 560 200 80 400 0"},
        {0, 0, 81, 401, 1, "VexaServer 1 0 0 80 400 1"},
        // Quotients truncate toward zero: (79 - 80) / 2 is 0, not -1.
        {0, 0, 79, 399, 1, "VexaServer 1 0 0 80 400 1"},
        {10, 10, 0, 0, 0, "VexaServer 1 -30 -190 80 400 0"},
        {-1920, 0, 1920, 1080, 1, "VexaServer 1 -1000 340 80 400 1"},
        {2147483647, 2147483647, 2147483647, 2147483647, 0,
         "VexaServer 1 3221225430 3221225270 80 400 0"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(UpdateArguments(c.Left, c.Top, c.Width, c.Height, c.Vis), c.Expected);
    }
}

TEST(Heartbeat, TextIsDateTimeAndPeriod) {
    const TDateTime t = EncodeDateTime({2024, 3, 5, 7, 8, 9, 0});
    EXPECT_EQ(HeartbeatText(t, 240), "[05.03.2024 07:08:09][240] WDT\n");
    EXPECT_EQ(HeartbeatText(t, 0), "[05.03.2024 07:08:09][0] WDT\n");
}

class Companions : public ::testing::Test {
  protected:
    void SetUp() override { SetClock(&Clock); }
    void TearDown() override { SetClock(nullptr); }

    std::filesystem::path InstallCompanion(const std::string& relative) {
        return Home.Install(VEXA_IDLE_COMPANION, relative);
    }

    test::TTestHome Home;
    TFixedClock Clock{EncodeDateTime({2024, 12, 31, 23, 59, 0, 0})};
    TStartedProcesses Started;
};

TEST_F(Companions, WriteHeartbeatCreatesTempAndRewritesTheFile) {
    ASSERT_TRUE(WriteHeartbeat(240));
    EXPECT_EQ(ReadTextFile(Home.Path() / HeartbeatFile), "[31.12.2024 23:59:00][240] WDT\n");
    Clock.AdvanceSeconds(130);
    ASSERT_TRUE(WriteHeartbeat(60));
    EXPECT_EQ(ReadTextFile(Home.Path() / HeartbeatFile), "[01.01.2025 00:01:10][60] WDT\n");

    // A file where the folder should be: the write fails and says so.
    std::filesystem::remove_all(Home.Path() / "Temp");
    std::ofstream(Home.Path() / "Temp") << "x";
    EXPECT_FALSE(WriteHeartbeat(240));
}

// Ten-second ticks for a while; the seconds (from the first tick) at which heartbeats
// were written.
struct TWatchdogRun {
    std::vector<int> Heartbeats;
    int Starts = 0;
};

TEST_F(Companions, HeartbeatIsWrittenOnTheFirstTickAfterHalfThePeriod) {
    struct TCase {
        int WdTimer;
        std::vector<int> Expected;
    };
    const TCase cases[] = {
        {240, {0, 130, 260, 390}},
        {60, {0, 40, 80, 120, 160, 200, 240, 280, 320, 360, 400}},
        {241, {0, 130, 260, 390}},
        {0, {}}, // filled below: every tick
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.WdTimer);
        const TDateTime start = Clock.Now();
        TWatchdogRun run;
        TWatchdog watchdog({[&](int) {
                                run.Heartbeats.push_back(static_cast<int>(
                                    std::llround((Clock.Now() - start) * SecondsPerDay)));
                                return true;
                            },
                            [&] { return true; }, [&] { ++run.Starts; }});
        for (int second = 0; second <= 400; second += WatchdogTickSeconds) {
            watchdog.Tick(c.WdTimer);
            Clock.AdvanceSeconds(WatchdogTickSeconds);
        }
        std::vector<int> expected = c.Expected;
        if (c.WdTimer == 0) {
            for (int second = 0; second <= 400; second += WatchdogTickSeconds) {
                expected.push_back(second);
            }
        }
        EXPECT_EQ(run.Heartbeats, expected);
        EXPECT_EQ(run.Starts, 0);
        Clock.Set(start);
    }
}

TEST_F(Companions, WatchdogTickRecoversFromAClockSetBackAndFromWriteErrors) {
    std::vector<TDateTime> heartbeats;
    bool writeWorks = true;
    int checks = 0;
    TWatchdog watchdog({[&](int) {
                            if (writeWorks) {
                                heartbeats.push_back(Clock.Now());
                            }
                            return writeWorks;
                        },
                        [&] {
                            ++checks;
                            return true;
                        },
                        [] {}});
    watchdog.Tick(240);
    ASSERT_EQ(heartbeats.size(), 1u);

    // An hour back: the heartbeat must not wait an hour for the clock to catch up.
    Clock.AdvanceSeconds(-3600);
    watchdog.Tick(240);
    EXPECT_EQ(heartbeats.size(), 2u);

    // A failed write ends the tick before the process check and is tried again next tick.
    Clock.AdvanceSeconds(130);
    writeWorks = false;
    const int checksBefore = checks;
    watchdog.Tick(240);
    EXPECT_EQ(checks, checksBefore);
    writeWorks = true;
    Clock.AdvanceSeconds(10);
    watchdog.Tick(240);
    EXPECT_EQ(heartbeats.size(), 3u);
    EXPECT_EQ(checks, checksBefore + 1);
}

TEST_F(Companions, WatchdogStartsItsOwnCopyEvenWhenAnotherFolderRunsOne) {
    const auto own = InstallCompanion(KeepwardenFile);
    test::TTestHome elsewhere; // another installation folder; Paths() now points there
    const auto foreign = elsewhere.Install(VEXA_IDLE_COMPANION, KeepwardenFile);
    const int foreignPid = StartProcess(foreign, {});
    ASSERT_GT(foreignPid, 0);
    Started.Add(foreignPid);
    SetPaths(TPaths(Home.Path()));

    TWatchdog watchdog(RealWatchdogActions([](int) {}));
    watchdog.Tick(240);
    const auto pids = WaitForRunning(own, 1);
    ASSERT_EQ(pids.size(), 1u);
    Started.Add(pids[0]);
    EXPECT_NE(pids[0], foreignPid);
    EXPECT_TRUE(std::filesystem::exists(Home.Path() / HeartbeatFile));

    // Running now: the next tick starts no second copy.
    Clock.AdvanceSeconds(10);
    watchdog.Tick(240);
    // A second copy must not appear: a wait for what must not happen is a sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ProcessesRunning(own).size(), 1u);
}

TEST_F(Companions, KillTaskEndsOnlyTheFolderCopyOfTheProgram) {
    const auto own = InstallCompanion(KeepwardenFile);
    const auto otherCase = InstallCompanion("keepwarden");
    test::TTestHome elsewhere;
    const auto foreign = elsewhere.Install(VEXA_IDLE_COMPANION, KeepwardenFile);
    SetPaths(TPaths(Home.Path()));

    std::vector<int> pids;
    for (const auto& program : {own, own, otherCase, foreign}) {
        const int pid = StartProcess(program, {});
        ASSERT_GT(pid, 0);
        Started.Add(pid);
        pids.push_back(pid);
    }
    ASSERT_EQ(WaitForRunning(own, 2).size(), 2u);

    EXPECT_TRUE(KillTask(KeepwardenFile));
    EXPECT_TRUE(WaitProcess(pids[0], 5000));
    EXPECT_TRUE(WaitProcess(pids[1], 5000));
    EXPECT_FALSE(WaitProcess(pids[2], 200)) << "a program named in another case was ended";
    EXPECT_FALSE(WaitProcess(pids[3], 0)) << "the copy from another folder was ended";

    EXPECT_FALSE(KillTask(KeepwardenFile)); // none left to end
    EXPECT_FALSE(KillTask("Nothing"));
    EXPECT_FALSE(KillTask(""));
}

TEST_F(Companions, RunProcStartsTheFolderProgramWithItsArguments) {
    const auto program = InstallCompanion("Plugins/Sigwatch/Gsmprobe");
    const TRunResult result = RunProc("/Plugins/Sigwatch/Gsmprobe", " Port=10000  -x ");
    ASSERT_EQ(result.Error, 0);
    ASSERT_GT(result.ProcessID, 0);
    Started.Add(result.ProcessID);
    EXPECT_EQ(ArgumentsOf(result.ProcessID), (Lines{program.string(), "Port=10000", "-x"}));
    EXPECT_EQ(GetPathFromPID(result.ProcessID), program.string());

    const TRunResult missing = RunProc("Logmorph", "-zip");
    EXPECT_EQ(missing.Error, ENOENT);
    EXPECT_EQ(missing.ProcessID, 0);
    EXPECT_EQ(GetPathFromPID(0), "");
    EXPECT_EQ(GetPathFromPID(-1), "");
}

TEST_F(Companions, GsmProbeGetsItsPortAsTheFirstArgumentAndStartsOnce) {
    const auto program = InstallCompanion("Plugins/Sigwatch/Gsmprobe");
    const int pid = StartGsmProbe(10001);
    ASSERT_GT(pid, 0);
    Started.Add(pid);
    EXPECT_EQ(ArgumentsOf(pid), (Lines{program.string(), "Port=10001"}));
    ASSERT_EQ(WaitForRunning(program, 1).size(), 1u);
    EXPECT_EQ(StartGsmProbe(10001), 0) << "a second copy was started";
}

TEST_F(Companions, RunProcExWaitsBeforeAndAfterASuccessfulStart) {
    const auto program = InstallCompanion("VexaViewer");
    std::vector<int> waits;
    const auto wait = [&](int ms) { waits.push_back(ms); };

    EXPECT_EQ(RunProcEx("VexaViewer", "10000", 1, true, wait), 0);
    EXPECT_EQ(waits, (std::vector<int>{1, 1000}));
    // Not below the folder: the name is used as given.
    waits.clear();
    EXPECT_EQ(RunProcEx(program.string(), "", 5, false, wait), 0);
    EXPECT_EQ(waits, (std::vector<int>{5, 1000}));
    for (const int pid : WaitForRunning(program, 2)) {
        Started.Add(pid);
    }

    waits.clear();
    EXPECT_EQ(RunProcEx("Missing", "", 1, true, wait), ENOENT);
    EXPECT_EQ(waits, (std::vector<int>{1}));
}

TEST_F(Companions, GetUpdateStartsTheUpdaterWithTheWindowsCentre) {
    const auto program = InstallCompanion(KorvelupdateFile);
    const TRunResult result = GetUpdate(100, 50, 1000, 700, 0);
    ASSERT_EQ(result.Error, 0);
    Started.Add(result.ProcessID);
    EXPECT_EQ(ArgumentsOf(result.ProcessID),
              (Lines{program.string(), "VexaServer", "1", "560", "200", "80", "400", "0"}));
}

} // namespace
} // namespace vexa
