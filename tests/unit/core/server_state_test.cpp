// The build number of "Assembly.bin": its first line as an integer, else 0.
#include "server/core/server_state.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(ServerState, AssemblyNumberIsTheFirstLineReadAsAnInteger) {
    struct TCase {
        const char* Text;
        int Number;
    };
    const TCase cases[] = {
        {"1234", 1234}, {"1234\r\n5678\r\n", 1234}, {" 42 \n", 42},
        {"", 0},        {"build 7\n", 0},           {"12ab\n", 0},
        {"\n99\n", 0},  {"99999999999", 0},         {"-5\n", -5},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(ParseAssemblyNumber(c.Text), c.Number) << c.Text;
    }
}

} // namespace
} // namespace vexa
