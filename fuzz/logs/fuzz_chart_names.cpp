// Feeds any bytes to the connection chart as a minute file name (names come from folders an
// archive filled) and as the grid's gateway text. A mark is always a real date; a gateway
// number always reads back from the text the window shows for it.
#include "fuzz/fuzz_check.h"
#include "server/logs/connection_chart.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    using vexa::fuzz::Check;
    const std::string_view text = vexa::fuzz::InputText(data, size);

    if (const auto mark = MarkFromFileName(text)) {
        Check(ValidDayDate(*mark));
        Check(text.starts_with("log__") && text.ends_with(".tlg"));
        // A name written for the mark's date reads back as that date.
        Check(MarkFromFileName(DayFileName(*mark)) == mark);
    }

    if (const auto idd = GatewayFromGridText(text)) {
        Check(size >= 1 && size <= 16);
        const std::string shown = GatewayNumberText(*idd);
        Check(shown.size() >= 8 && shown.size() <= 16);
        Check(GatewayFromGridText(shown) == idd);
        const std::string title = ChartTitle(*idd, {2021, 3, 5});
        Check(title.find(shown) != std::string::npos);
    }
    return 0;
}
