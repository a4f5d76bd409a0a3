// Feeds any bytes to the general list loader. Beyond not crashing, what it loads must
// survive being written and loaded again unchanged: a value that could forge or split a
// section on the next load would show up here.
#include "fuzz/fuzz_check.h"
#include "server/logs/general_list.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using vexa::fuzz::Check;
using vexa::fuzz::InputText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = InputText(data, size);
    vexa::TGeneralList first;
    const int count = first.Load(text);
    Check(count == static_cast<int>(first.Entries().size()));
    const std::string written = first.Serialize();
    vexa::TGeneralList second;
    Check(second.Load(written) == count);
    Check(second.Serialize() == written);
    // Every entry must be found again by its ID (the first one with it).
    for (const auto& entry : first.Entries()) {
        Check(first.Find(entry.ID.View()) != nullptr);
    }
    // A write with a key taken from the input never throws and never loses the entry.
    const std::string_view key =
        text.substr(0, text.find('=') == std::string_view::npos ? 0 : text.find('='));
    first.Write("FUZZ", key, text);
    Check(first.Find("FUZZ") != nullptr);
    return 0;
}
