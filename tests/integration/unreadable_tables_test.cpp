// A server whose table files it cannot read (they belong to the account the service ran as
// before) keeps them aside instead of writing an empty table over them, and says so where
// an operator of a service looks: stderr (the journal) and the status line.
#include "server/tables/table_file.h"
#include "tests/support/fake_notify_socket.h"
#include "tests/support/server_process.h"
#include "tests/support/table_file_reader.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
namespace fs = std::filesystem;

std::vector<std::uint8_t> TableOfTwoRows() {
    TRowImage rows(RowTotal);
    rows[0].Row = 2;
    for (int r = 1; r <= 2; ++r) {
        rows[static_cast<std::size_t>(r)].IDD = 0x31000000 + r;
        rows[static_cast<std::size_t>(r)].Row = static_cast<std::uint16_t>(r);
    }
    return TableImage(rows);
}

std::vector<std::uint8_t> Bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> KeptAside(const fs::path& home) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(home)) {
        if (entry.path().filename().string().find(".unreadable-") != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(UnreadableTables, AreKeptAsideAndSaidBeforeTheListStartsEmpty) {
    TFakeNotifySocket manager(TFakeNotifySocket::TKind::Abstract);
    TServerOptions options;
    options.Environment = {"NOTIFY_SOCKET=" + manager.Name()};
    // Root reads every file whatever its mode, so a root test runs the server as another
    // account.
    if (::geteuid() == 0) {
        if (const auto folder = FolderOthersCannotPass(); !folder.empty()) {
            GTEST_SKIP() << "another account cannot reach " << folder;
        }
        options.Account = "nobody";
    }
    TServerProcess server(options);
    const fs::path home = server.Home();
    // The server's own account may write the folder; the table files stay another's.
    fs::permissions(home, fs::perms::all);
    const std::vector<std::uint8_t> table = TableOfTwoRows();
    for (const char* name : {"main_new.log", "main_new.bup"}) {
        std::ofstream(home / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(table.data()),
                   static_cast<std::streamsize>(table.size()));
        fs::permissions(home / name, fs::perms::none);
    }

    ASSERT_TRUE(server.Start());
    const auto ready = manager.WaitForLine("READY=1", 60s);
    ASSERT_TRUE(ready) << manager.SeenText() << server.Log();
    // The status line keeps saying it after start-up has ended.
    EXPECT_NE(ready->Text.find("unreadable table files kept aside as main_new.log.unreadable-"),
              std::string::npos)
        << ready->Text;
    EXPECT_NE(ready->Text.find("the gateway list started empty"), std::string::npos) << ready->Text;
    EXPECT_TRUE(server.WaitForLog("kept aside as main_new.log.unreadable-", 5s)) << server.Log();
    EXPECT_EQ(server.Stop(15s), 0) << server.Log();

    const std::vector<fs::path> kept = KeptAside(home);
    ASSERT_EQ(kept.size(), 2u) << server.Log();
    for (const fs::path& file : kept) {
        fs::permissions(file, fs::perms::owner_read);
        EXPECT_EQ(Bytes(file), table) << file;
    }
    // In their place, an empty list the server's own account can read and write.
    const auto rows = ReadTableRows(home / "main_new.log");
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(+(*rows)[0].Row, 0);
}

} // namespace
} // namespace vexa
