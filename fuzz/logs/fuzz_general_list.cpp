// Feeds any bytes to the general list loader. Beyond not crashing, what it loads must
// survive being written and loaded again unchanged: a value that could forge or split a
// section on the next load would show up here.
#include "server/logs/general_list.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vexa::TGeneralList first;
    const int count = first.Load(text);
    if (count != static_cast<int>(first.Entries().size())) {
        __builtin_trap();
    }
    const std::string written = first.Serialize();
    vexa::TGeneralList second;
    if (second.Load(written) != count || second.Serialize() != written) {
        __builtin_trap();
    }
    // Every entry must be found again by its ID (the first one with it).
    for (const auto& entry : first.Entries()) {
        if (first.Find(entry.ID.View()) == nullptr) {
            __builtin_trap();
        }
    }
    // A write with a key taken from the input never throws and never loses the entry.
    const std::string_view key =
        text.substr(0, text.find('=') == std::string_view::npos ? 0 : text.find('='));
    first.Write("FUZZ", key, text);
    if (first.Find("FUZZ") == nullptr) {
        __builtin_trap();
    }
    return 0;
}
