// The real VexaServer binary in a temporary installation folder of its own: settings with
// free loopback ports, the delivered language files, its stderr captured for the test to
// read, and a stop that always ends the process. One copy for every integration test.
#pragma once

#include "tests/support/temp_folder.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::test_support {

struct TServerOptions {
    // Write confign.ini with free loopback ports; false leaves the folder without one.
    bool WriteSettings = true;
    // Further "key=value" lines for section "main".
    std::string ExtraSettings;
    bool CopyLanguages = true;
    // "NAME=value" entries added to (or replacing in) the server's environment. The timer
    // periods of the tables (synchronisation, display tick) default to half a second here,
    // so that tests see the tables follow the connections without waiting 10 seconds.
    std::vector<std::string> Environment;
    // Run in this existing installation folder instead of a new one (a second copy of a
    // server, or a restart on the same files). The folder is left in place afterwards.
    std::filesystem::path ExistingHome;
    // Above 0: the server's open-file limit, soft and hard (it cannot raise it then), set in
    // the started process before the server's program replaces it.
    int OpenFileLimit = 0;
    // Not empty: the server runs as this account and its group (switched by setpriv before
    // the server's program replaces it, so the process id stays the server's). Root only.
    std::string Account;
};

class TServerProcess {
  public:
    explicit TServerProcess(TServerOptions options = {});
    ~TServerProcess();
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    const std::filesystem::path& Home() const { return HomeFolder; }
    // Ports of the settings this object wrote (0 for a server in an existing folder).
    int GatewayPort() const { return GatePort; }
    int ClientPort() const { return OutPort; }

    // The server's process id while it runs, else -1.
    int ProcessId() const { return Pid; }

    bool Start(const std::vector<std::string>& extraArguments = {});
    // Waits until the port is listening (read from /proc, without connecting), the process
    // ends or the time is up.
    bool WaitForListening(int port, std::chrono::milliseconds timeout);
    // Both the gateway port and the client port.
    bool WaitForRouting(std::chrono::milliseconds timeout);
    bool Running();
    // Waits until the server's stderr holds the text, the process ends or the time is up.
    bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout);
    std::string Log() const;
    // SIGTERM, then waits; SIGKILL when the time is up. The exit code, or -1 when it had to
    // be killed or did not exit normally.
    int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // SIGKILL at once, as a power loss would end it, and waits for the end.
    void Kill();
    // The exit code once the process has ended by itself within the time, else -1.
    int WaitForExit(std::chrono::milliseconds timeout);

  private:
    bool Reap(bool block);
    std::unique_ptr<TTempFolder> OwnHome; // none for a server in an existing folder
    std::filesystem::path HomeFolder;
    std::string LogName = "stderr.log";
    std::vector<std::string> Environment;
    int OpenFileLimit = 0;
    std::string Account;
    int GatePort = 0;
    int OutPort = 0;
    int Pid = -1;
    int ExitCode = -1;
};

// A folder on the way to the server's program that other accounts may not pass (a tree
// below /root), or an empty path: a test that runs the server as another account skips
// where it could not even start it.
std::filesystem::path FolderOthersCannotPass();

} // namespace vexa::test_support
