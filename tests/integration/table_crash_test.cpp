// A server killed at any moment, as by a power loss, leaves table files that load as a
// whole table: the saves write a new file beside the old one and rename it into place.
#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/packet_builders.h"
#include "tests/support/server_process.h"
#include "tests/support/table_file_reader.h"

#include <gtest/gtest.h>
#include <thread>

namespace vexa {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

std::vector<std::int64_t> Numbers(const std::vector<TGateDesc>& rows) {
    std::vector<std::int64_t> numbers;
    for (int r = 1; r <= rows[0].Row; ++r) {
        numbers.push_back(+rows[static_cast<std::size_t>(r)].IDD);
    }
    return numbers;
}

::testing::AssertionResult WholeTable(const std::filesystem::path& file,
                                      const std::vector<std::int64_t>& expected) {
    const auto rows = ReadTableRows(file);
    if (!rows) {
        return ::testing::AssertionFailure() << file << " is not one whole table";
    }
    if ((*rows)[0].Row != (*rows)[40001].Row) {
        return ::testing::AssertionFailure() << file << ": Count " << (*rows)[0].Row
                                             << " but row 40001 says " << (*rows)[40001].Row;
    }
    if (Numbers(*rows) != expected) {
        return ::testing::AssertionFailure() << file << " holds other rows";
    }
    return ::testing::AssertionSuccess();
}

TEST(TableCrash, KillingTheServerWhileItSavesNeverBreaksTheTable) {
    TServerOptions options;
    // A forced save every fourth tick: one every 100 ms or so, back to back with the writes.
    options.Environment = {"VEXA_SAVE_PERIOD_MS=25"};
    TServerProcess server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForRouting(20s)) << server.Log();
    const std::uint32_t numbers[] = {0x30001011, 0x30001111, 0x30001211, 0x30001311};
    {
        std::vector<std::unique_ptr<TFakeGateway>> gateways;
        for (const std::uint32_t idd : numbers) {
            TDollarIdent ident;
            ident.Idd = idd;
            gateways.push_back(
                std::make_unique<TFakeGateway>(server.GatewayPort(), BuildDollarIdent(ident)));
            ASSERT_TRUE(WaitForSavedRow(server.Home(), idd, 20s)) << server.Log();
        }
    }
    ASSERT_EQ(server.Stop(10s), 0) << server.Log();
    const auto saved = ReadTableRows(server.Home() / "main_new.log");
    ASSERT_TRUE(saved);
    const std::vector<std::int64_t> expected = Numbers(*saved);
    ASSERT_EQ(expected.size(), std::size(numbers));

    // Kills at spread-out moments of the start-up and of the saves that follow it.
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(server.WaitForLog("start-up 100%", 20s)) << server.Log();
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + (round * 37) % 400));
        server.Kill();
        ASSERT_TRUE(WholeTable(server.Home() / "main_new.log", expected)) << "round " << round;
        ASSERT_TRUE(WholeTable(server.Home() / "main_new.bup", expected)) << "round " << round;
    }

    // And the next start loads the rows, not an empty table.
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForLog("start-up 100%", 20s)) << server.Log();
    EXPECT_EQ(server.Stop(10s), 0) << server.Log();
    EXPECT_TRUE(WholeTable(server.Home() / "main_new.log", expected));
}

} // namespace
} // namespace vexa
