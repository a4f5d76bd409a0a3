// Feeds any bytes to the general list loader. Beyond not crashing, what it loads must
// survive being written and loaded again unchanged: a value that could forge or split a
// section on the next load would show up here. The dates of the sections go through the
// date reader and the ageing that retires old sections.
#include "fuzz/fuzz_check.h"
#include "server/logs/general_list.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    // Dates read from the file either read back as the writer writes them or not at all;
    // the aged entries are real entries, and removing them leaves the others findable.
    for (const auto& entry : first.Entries()) {
        for (const std::string_view date : {entry.Connect.View(), entry.Disconnect.View()}) {
            if (const auto t = vexa::DateTimeFromText(date)) {
                Check(vexa::DateTimeText(*t) == date ||
                      (date.size() == 19 && date.substr(10) == " 00:00:00"));
            }
        }
    }
    vexa::TGeneralList pruned = second;
    const std::vector<std::size_t> aged = pruned.Aged({}, vexa::EncodeDate(2000, 1, 1));
    for (std::size_t i = 0; i < aged.size(); ++i) {
        Check(aged[i] < pruned.Entries().size() && (i == 0 || aged[i - 1] < aged[i]));
    }
    pruned.Remove(aged);
    Check(pruned.Entries().size() + aged.size() == second.Entries().size());
    for (const auto& entry : pruned.Entries()) {
        Check(pruned.Find(entry.ID.View()) != nullptr);
    }
    // A write with a key taken from the input never throws and never loses the entry.
    const std::string_view key =
        text.substr(0, text.find('=') == std::string_view::npos ? 0 : text.find('='));
    first.Write("FUZZ", key, text);
    Check(first.Find("FUZZ") != nullptr);
    return 0;
}
