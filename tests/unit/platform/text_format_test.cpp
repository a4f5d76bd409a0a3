// Numbered places in texts from language files: filled by number, never read as a printf
// format, whatever the file holds.
#include "platform/text_format.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(FillPlaces, FillsNumberedPlacesAndLeavesEverythingElse) {
    struct TCase {
        const char* Format;
        const char* Expected;
    };
    const TCase cases[] = {
        {"Gateway %1 on %2", "Gateway 0000ABC2 on 05.03.2021"},
        {"%2 before %1", "05.03.2021 before 0000ABC2"},
        {"%1%1", "0000ABC20000ABC2"},
        {"100%% of %1", "100% of 0000ABC2"},
        {"no place %3 or %9", "no place %3 or %9"},
        {"printf %s %d %n %x", "printf %s %d %n %x"},
        {"trailing %", "trailing %"},
        {"%0 and %a", "%0 and %a"},
        {"", ""},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(FillPlaces(c.Format, {"0000ABC2", "05.03.2021"}), c.Expected) << c.Format;
    }
    EXPECT_EQ(FillPlaces("%1 rows", {}), "%1 rows");
}

} // namespace
} // namespace vexa
