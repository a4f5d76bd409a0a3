/*
 * Reads the hand-written allow-list text into IPv4 networks and answers whether an address is
 * admitted. ParseAccessList splits the text, reads each item through ReadRange, drops duplicate
 * ranges and then settles the blank, "*" and all-refused cases. Admits and AdmitsBeyondLoopback
 * test the result, and AccessListText writes it back in a form ParseAccessList reads again.
 */
#include "server/core/access_list.h"

#include "server/core/settings.h"

#include <algorithm>
#include <charconv>

namespace vexa {
namespace {

constexpr std::uint32_t LoopbackNetwork = 0x7F000000;
constexpr int LoopbackPrefix = 8;

std::uint32_t MaskOf(int prefix) {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled on its own; prefix 24
    // gives 0xFFFFFF00.
    return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
}

bool IsSeparator(char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::optional<TAddressRange> ReadRange(std::string_view item) {
    const std::size_t slash = item.find('/');
    const auto address = ParseIPText(item.substr(0, slash));
    if (!address) {
        return std::nullopt;
    }
    int prefix = 32;
    if (slash != std::string_view::npos) {
        const std::string_view digits = item.substr(slash + 1);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix, 10);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            prefix < 0 || prefix > 32) {
            return std::nullopt;
        }
    }
    return TAddressRange{*address & MaskOf(prefix), prefix};
}

} // namespace

bool TAddressRange::Contains(std::uint32_t address) const {
    return (address & MaskOf(Prefix)) == Network;
}

bool TAccessList::Admits(std::uint32_t address) const {
    return Everyone || std::any_of(Ranges.begin(), Ranges.end(), [address](const TAddressRange& r) {
               return r.Contains(address);
           });
}

bool TAccessList::AdmitsBeyondLoopback() const {
    // A range reaches beyond loopback unless it lies wholly inside 127.0.0.0/8.
    return Everyone || std::any_of(Ranges.begin(), Ranges.end(), [](const TAddressRange& r) {
               return r.Prefix < LoopbackPrefix ||
                      (r.Network & MaskOf(LoopbackPrefix)) != LoopbackNetwork;
           });
}

TAccessListReading ParseAccessList(std::string_view text) {
    TAccessListReading reading;
    reading.List.Everyone = false;
    bool anyItem = false;
    bool everyone = false;
    std::size_t items = 0;
    while (!text.empty()) {
        const auto start = std::find_if_not(text.begin(), text.end(), IsSeparator);
        const auto end = std::find_if(start, text.end(), IsSeparator);
        const std::string_view item(start, end);
        text = std::string_view(end, text.end());
        // Only trailing separators give an empty item; text is then empty and the loop ends.
        if (item.empty()) {
            continue;
        }
        anyItem = true;
        // Refused items count too, and an item past the limit is refused even when it is "*".
        if (++items > MaxAccessListItems) {
            reading.Refused.emplace_back(item);
            continue;
        }
        if (item == "*") {
            everyone = true;
        } else if (const auto range = ReadRange(item)) {
            if (std::find(reading.List.Ranges.begin(), reading.List.Ranges.end(), *range) ==
                reading.List.Ranges.end()) {
                reading.List.Ranges.push_back(*range);
            }
        } else {
            reading.Refused.emplace_back(item);
        }
    }
    // Blank text or any accepted "*" admits everyone; ranges read alongside are dropped, and the
    // refused items are kept.
    if (!anyItem || everyone) {
        reading.List.Everyone = true;
        reading.List.Ranges.clear();
    } else if (reading.List.Ranges.empty()) {
        // Items were given but none could be read: loopback only, never everyone.
        reading.List.Ranges.push_back({LoopbackNetwork, LoopbackPrefix});
    }
    return reading;
}

std::string AccessListText(const TAccessList& list) {
    if (list.Everyone) {
        return "*";
    }
    std::string text;
    for (const TAddressRange& range : list.Ranges) {
        if (!text.empty()) {
            text += ", ";
        }
        const std::uint32_t n = range.Network;
        // Every range carries its prefix, so a single address comes out as "a.b.c.d/32"; the
        // reader splits ", " again.
        text += std::to_string(n >> 24) + "." + std::to_string(n >> 16 & 0xFF) + "." +
                std::to_string(n >> 8 & 0xFF) + "." + std::to_string(n & 0xFF) + "/" +
                std::to_string(range.Prefix);
    }
    return text;
}

} // namespace vexa
