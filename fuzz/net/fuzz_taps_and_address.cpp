// Feeds arbitrary bytes to what formats gateway traffic (terminal and data-log lines), to
// SendStr's encoder and to the address parser, and checks what each promises: valid UTF-8,
// exact lengths, the 1023-byte cap, and addresses that survive a round trip.
#include "fuzz/fuzz_check.h"
#include "platform/codepage.h"
#include "platform/socket.h"
#include "server/net/taps.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

using vexa::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    // Terminal text: one valid code point per byte, never a replacement character.
    const std::string shown = vexa::RenderTerminalBytes(bytes, false);
    const std::u32string codePoints = vexa::Utf8ToCodePoints(shown);
    Check(codePoints.size() == bytes.size());
    Check(codePoints.find(U'\uFFFD') == std::u32string::npos);
    Check(vexa::RenderTerminalBytes(bytes, true).size() == 3 * bytes.size());
    const std::string line = vexa::DataLogLine(bytes, mode & 1, 45000.5);
    if (line.size() != std::string_view("G->Vexa;[12:00:00]; ").size() + 3 * bytes.size()) {
        std::abort();
    }

    const auto encoded = vexa::EncodeSendStr(text, (mode & 2) != 0, (mode & 4) != 0);
    Check(encoded.size() <= vexa::SendStrLimit);
    Check(!((mode & 2) && encoded.back() != 0x0D));

    sockaddr_in address{};
    if (vexa::ParseAddress(text, 1, address)) {
        sockaddr_in again{};
        Check(vexa::ParseAddress(vexa::AddressText(address), 1, again));
        Check(again.sin_addr.s_addr == address.sin_addr.s_addr);
    }
    return 0;
}
