/*
 * Builds the two fixed-size first messages. Each begins with the number as four little-endian
 * bytes and carries the address 127.0.0.1. Every byte not written stays zero from the
 * value-initialised array.
 */
#include "bench/relay_messages.h"

#include <cstring>

namespace vexa::bench {
namespace {

// Lowest byte first: 0x10000001 becomes 01 00 00 10.
void PutLittleEndian(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace

std::array<std::uint8_t, IdentSize> IdentificationMessage(std::uint32_t number) {
    std::array<std::uint8_t, IdentSize> message{};
    PutLittleEndian(message.data(), number);
    static constexpr char Phone[] = "89161234567"; // 11 characters at bytes 4..14
    std::memcpy(message.data() + 4, Phone, 11);
    message[15] = 0;
    const std::uint8_t address[4] = {127, 0, 0, 1};
    std::memcpy(message.data() + 16, address, 4);
    return message;
}

std::array<std::uint8_t, BindingSize> BindingMessage(std::uint32_t number) {
    std::array<std::uint8_t, BindingSize> message{};
    PutLittleEndian(message.data(), number);
    const std::uint8_t address[4] = {127, 0, 0, 1};
    std::memcpy(message.data() + 4, address, 4);
    static constexpr char Name[] = "bench";
    // Copies the five characters without their terminator into bytes 10..14.
    std::memcpy(message.data() + 10, Name, sizeof Name - 1);
    return message;
}

} // namespace vexa::bench
