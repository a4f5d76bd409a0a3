/*
 * Applies the settings dialog's rules for single fields as pure functions of the typed text.
 * Number fields are read with ParseIntText and then clamped or refused by range. A refused port
 * switches its feature off rather than keeping a number that cannot be used. The address fields
 * are rewritten through StrToIP/IPToStr, and the blanks of the mask become zeros.
 */
#include "server/core/settings_rules.h"

#include "platform/ini_file.h"
#include "server/core/settings.h"

#include <algorithm>

namespace vexa {
namespace {

std::string BlanksToZero(std::string_view text) {
    std::string out(text);
    // Each blank is an empty position of the field's mask and becomes the digit 0.
    std::replace(out.begin(), out.end(), ' ', '0');
    return out;
}

} // namespace

std::string SharePortFieldText(std::string_view typed) {
    // A text that is not a number counts as 1, so it is kept as typed. For example, "25" gives
    // "10", "-3" gives "1" and "7" stays.
    const std::int64_t value = ParseIntText(typed).value_or(1);
    if (value <= 0) {
        return "1";
    }
    if (value > 10) {
        return "10";
    }
    return std::string(typed);
}

std::string ThruAddressWhileTyping(std::string_view typed) {
    return BlanksToZero(typed);
}

std::string ThruAddressOnLeave(std::string_view typed) {
    return BlanksToZero(IPToStr(StrToIP(typed)));
}

TAutoPortChoice AutoPortFromField(bool ticked, std::string_view text) {
    const std::int64_t value = ParseIntText(text).value_or(0);
    // Ports up to 1024 are refused as well as those above 65535. A refusal forces Enabled to false
    // whatever the tick, so "80" gives {false, 0}.
    if (value <= 1024 || value > 65535) {
        return {false, 0};
    }
    return {ticked, static_cast<std::uint32_t>(value)};
}

TUdpChoice UdpFromField(bool ticked, std::string_view text) {
    const std::int64_t value = ParseIntText(text).value_or(0);
    if (value <= 0 || value > 65535) {
        return {false, 0};
    }
    return {ticked, static_cast<std::uint16_t>(value)};
}

std::string MqttAddressToStore(std::string_view typed) {
    // Only a real dotted loopback address is rewritten: a broker's host name is kept as typed.
    return ParseIPText(typed) == 0x7F000001u ? std::string("127.0.0.1") : std::string(typed);
}

} // namespace vexa
