// The small rules the settings dialog applies to what the operator types, kept apart from
// any widget so that the windows and the tests use the very same code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa {

// "Connections per gateway" after a key release: not a number counts as 1, 0 or less
// becomes "1", above 10 becomes "10"; anything else (an empty field too) stays as typed.
std::string SharePortFieldText(std::string_view typed);

// The through-channel address field: blanks of the mask become "0" while typing; on
// leaving the field the text is read as an address and written back three digits a part.
std::string ThruAddressWhileTyping(std::string_view typed);
std::string ThruAddressOnLeave(std::string_view typed);

// Automatic ports from the dialog's field: 1024 or less (or not a number) gives 0, which
// also switches automatic ports off.
struct TAutoPortChoice {
    bool Enabled;
    std::uint32_t Number;
};
TAutoPortChoice AutoPortFromField(bool ticked, std::string_view text);

// UDP from the dialog's fields: port 0 (or not a port) unticks the box.
struct TUdpChoice {
    bool Enabled;
    std::uint16_t Port;
};
TUdpChoice UdpFromField(bool ticked, std::string_view text);

// The MQTT address as stored: an address that reads as 127.0.0.1 is written "127.0.0.1".
std::string MqttAddressToStore(std::string_view typed);

} // namespace vexa
