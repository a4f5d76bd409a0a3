// The server as the service runs it: as an account of its own that owns only what the
// server writes, given to it by the script the unit runs before every start. The account's
// server serves and saves its tables there, a start by hand as root in the same folder
// keeps working, and the next run of the script gives the account back what root wrote,
// following no link planted in the folder. Needs root (the account is switched).
#include "platform/process_list.h"
#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/packet_builders.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr const char* Account = "nobody";

// The script the unit and the package run, as root, and its end awaited.
bool GiveToAccount(const std::filesystem::path& home) {
    const int pid =
        StartProcess("/bin/sh", {std::string(VEXA_SOURCE_DIR) + "/packaging/vexa-server-owner.sh",
                                 home.string(), Account});
    return pid > 0 && WaitProcess(pid, 30000);
}

struct TOwner {
    uid_t User = 0;
    gid_t Group = 0;
    mode_t Mode = 0;
};
TOwner OwnerOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
    }
    return {info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777)};
}

// A run that serves a gateway and its client, so that the tables change and are saved at
// the stop. The ports are those of the settings in the folder.
void ServeAndStop(TServerProcess& server, const TServerProcess& ports, std::uint32_t number) {
    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_TRUE(server.WaitForListening(ports.GatewayPort(), 60s) &&
                server.WaitForListening(ports.ClientPort(), 60s))
        << server.Log();
    {
        TFakeGateway gateway(ports.GatewayPort(), DollarIdentOf(11, number));
        ASSERT_TRUE(gateway.Valid());
        TFakeClient client = BindWhenRegistered(ports.ClientPort(), number);
        ASSERT_TRUE(client.Valid()) << server.Log();
    }
    EXPECT_EQ(server.Stop(30s), 0) << server.Log();
}

TEST(ServiceAccount, TheAccountOwnsWhatTheServerWritesAndARootStartKeepsWorking) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "switching to another account needs root";
    }
    if (const auto folder = FolderOthersCannotPass(); !folder.empty()) {
        GTEST_SKIP() << Account << " cannot reach " << folder;
    }
    const passwd* account = ::getpwnam(Account);
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;

    // A start by hand as root leaves its files root's.
    TServerProcess root;
    const std::filesystem::path home = root.Home();
    ServeAndStop(root, root, 0x11000001);
    ASSERT_EQ(OwnerOf(home / "main_new.log").User, 0u);

    // A link where a data log could lie, to a file the account must never get.
    TTempFolder elsewhere("vexa-not-the-accounts");
    const auto secret = elsewhere.Path() / "secret";
    std::ofstream(secret) << "root's\n";
    std::filesystem::create_symlink(secret, home / "gate-00000001_01.01.2026.log");

    ASSERT_TRUE(GiveToAccount(home));
    const TOwner folder = OwnerOf(home);
    EXPECT_EQ(folder.User, 0u) << "the folder itself stays root's";
    EXPECT_EQ(folder.Group, gid);
    EXPECT_EQ(folder.Mode, 01775u);
    for (const char* written : {"main_new.log", "confign.ini", "Log", "Temp"}) {
        SCOPED_TRACE(written);
        EXPECT_EQ(OwnerOf(home / written).User, uid);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "Log")) {
        EXPECT_EQ(OwnerOf(entry.path()).User, uid) << entry.path();
    }
    EXPECT_EQ(OwnerOf(home / "Language").User, 0u) << "what the package brought stays root's";
    EXPECT_EQ(OwnerOf(home / "Language" / "English.lng").User, 0u);
    EXPECT_EQ(OwnerOf(secret).User, 0u) << "a link was followed";

    // The service's run: it serves and saves its tables as the account.
    TServerOptions serviceOptions;
    serviceOptions.ExistingHome = home;
    serviceOptions.Account = Account;
    TServerProcess service(serviceOptions);
    ServeAndStop(service, root, 0x11000002);
    EXPECT_EQ(OwnerOf(home / "main_new.log").User, uid);
    EXPECT_EQ(service.Log().find("cannot"), std::string::npos) << service.Log();

    // Root by hand again, and the service after it, on what root wrote.
    ServeAndStop(root, root, 0x11000003);
    ASSERT_TRUE(GiveToAccount(home));
    EXPECT_EQ(OwnerOf(home / "main_new.log").User, uid);
    ServeAndStop(service, root, 0x11000004);
    EXPECT_EQ(service.Log().find("cannot"), std::string::npos) << service.Log();
}

} // namespace
} // namespace vexa
