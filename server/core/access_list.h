// Allow-lists of peer addresses (ClientAllow, ServiceAllow): which IPv4 addresses may use a
// port or a kind of request. The text comes from "confign.ini", edited by hand, so the
// reader accepts what it can, names what it refused, and never widens a list because of a
// mistake: a list whose every item was refused admits loopback only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// One network: the addresses whose top `Prefix` bits equal those of `Network`.
struct TAddressRange {
    std::uint32_t Network = 0; // host bits are zero
    int Prefix = 32;           // 0..32
    bool operator==(const TAddressRange&) const = default;
    bool Contains(std::uint32_t address) const;
};

struct TAccessList {
    // Everyone: the default, and what an empty text or "*" means.
    bool Everyone = true;
    std::vector<TAddressRange> Ranges; // with Everyone clear: the admitted networks
    bool operator==(const TAccessList&) const = default;

    // address: host byte order (a.b.c.d is a << 24 | ... | d).
    bool Admits(std::uint32_t address) const;
    // True when some address outside 127.0.0.0/8 is admitted.
    bool AdmitsBeyondLoopback() const;
};

struct TAccessListReading {
    TAccessList List;
    std::vector<std::string> Refused; // the items that were not read, as written
};

// At most this many items are read from one list; the rest are refused.
inline constexpr std::size_t MaxAccessListItems = 1024;

// Reads a list: items separated by commas, semicolons or blanks; an item is "*" (everyone),
// a dotted IPv4 address (that address alone) or an address and a prefix length 0..32
// ("10.0.0.0/8"; host bits are ignored). Blank text admits everyone. When some items were
// given and none could be read, the list admits 127.0.0.0/8 only. Never fails.
TAccessListReading ParseAccessList(std::string_view text);

// The list written back in the form the reader takes ("*" for everyone).
std::string AccessListText(const TAccessList& list);

} // namespace vexa
