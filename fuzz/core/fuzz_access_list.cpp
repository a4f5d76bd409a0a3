// Feeds arbitrary bytes as an allow-list and as an access key, both typed by hand into
// "confign.ini" and "VexaViewer.ini". The reader must never widen a list because of a
// mistake, and what it writes back must read as the same list.
#include "common/access_key.h"
#include "fuzz/fuzz_check.h"
#include "server/core/access_list.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using vexa::fuzz::Check;
using vexa::fuzz::InputText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    const std::string_view text = InputText(data, size);

    const TAccessListReading reading = ParseAccessList(text);
    const TAccessList& list = reading.List;
    Check(list.Everyone ? list.Ranges.empty() : !list.Ranges.empty());
    Check(list.Ranges.size() <= MaxAccessListItems);
    for (const TAddressRange& range : list.Ranges) {
        Check(range.Prefix >= 0 && range.Prefix <= 32);
        Check(range.Contains(range.Network));
    }
    // A list with mistakes and nothing else admits loopback only.
    if (list.Everyone) {
        Check(text.find('*') != std::string_view::npos ||
              text.find_first_not_of(",; \t\r\n") == std::string_view::npos);
    }
    Check(ParseAccessList(AccessListText(list)).List == list);
    if (!list.Ranges.empty()) {
        std::uint32_t probe = 0;
        for (std::size_t i = 0; i < size && i < 4; ++i) {
            probe = probe << 8 | data[i];
        }
        // Admits agrees with the ranges.
        bool any = false;
        for (const TAddressRange& range : list.Ranges) {
            any = any || range.Contains(probe);
        }
        Check(list.Admits(probe) == any);
    }

    if (const auto key = AccessKeyFromText(text)) {
        Check(key->size() == AccessKeyLength);
        Check(AccessKeyFromText(*key) == key);
    }
    return 0;
}
