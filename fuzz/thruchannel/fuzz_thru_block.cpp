// Feeds arbitrary connection bytes, type codes and numbers to the broadcast framing and
// checks what it promises: no block for codes without one, every block decodes back to the
// data it carries, and the length fields describe the block exactly.
#include "common/crc16.h"
#include "common/gateway_number.h"
#include "fuzz/fuzz_check.h"
#include "server/thruchannel/thru_block.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using vexa::fuzz::Check;

using Bytes = std::vector<std::uint8_t>;

std::uint16_t Be16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Types up to 10: undo the stuffing; every FD must be followed by ED or EE.
Bytes Unstuff(const Bytes& block) {
    Bytes out;
    for (std::size_t i = 0; i < block.size(); ++i) {
        Check(block[i] != 0xFE);
        if (block[i] == 0xFD) {
            Check(i + 1 < block.size() && (block[i + 1] == 0xED || block[i + 1] == 0xEE));
            out.push_back(block[i + 1] == 0xED ? 0xFD : 0xFE);
            ++i;
        } else {
            out.push_back(block[i]);
        }
    }
    return out;
}

// Types 11-20: consecutive '&' packets with the right number, channel byte and CRC.
Bytes UnwrapPackets(const Bytes& block, std::uint32_t number, std::uint8_t channelByte) {
    Bytes out;
    std::size_t at = 0;
    do {
        Check(block.size() - at >= 10 && block[at] == 0x26);
        const std::uint32_t wire = std::uint32_t{block[at + 1]} << 24 |
                                   std::uint32_t{block[at + 2]} << 16 |
                                   std::uint32_t{block[at + 3]} << 8 | block[at + 4];
        Check(wire == number && block[at + 5] == channelByte);
        const std::size_t n = Be16(block, at + 6);
        Check(block.size() - at >= n + 10);
        const auto packet = std::span(block).subspan(at, n + 8);
        Check(vexa::CRC16(packet) == Be16(block, at + n + 8));
        out.insert(out.end(), packet.begin() + 8, packet.end());
        at += n + 10;
    } while (at < block.size());
    return out;
}

// Type 21: consecutive C0 00 n T ... C1 frames whose fields match what they hold.
Bytes UnwrapDelimited(const Bytes& block) {
    Bytes out;
    std::size_t at = 0;
    do {
        Check(block.size() - at >= 7 && block[at] == 0xC0 && block[at + 1] == 0x00);
        const std::size_t n = Be16(block, at + 2);
        const std::size_t total = Be16(block, at + 4);
        Check(total >= 7 && block.size() - at >= total && block[at + total - 1] == 0xC1);
        std::size_t count = 0;
        for (std::size_t i = at + 6; i < at + total - 1; ++i) {
            Check(block[i] != 0xC0 && block[i] != 0xC1);
            if (block[i] == 0xC3) {
                Check(i + 1 < at + total - 1);
                const std::uint8_t x = block[++i] ^ 0x20;
                Check(x == 0xC0 || x == 0xC1 || x == 0xC3);
                out.push_back(x);
            } else {
                out.push_back(block[i]);
            }
            ++count;
        }
        Check(count == n);
        at += total;
    } while (at < block.size());
    return out;
}

// Type 31: consecutive C8 CA CB CC CD 01 n data 0D 0A frames.
Bytes UnwrapLines(const Bytes& block) {
    Bytes out;
    std::size_t at = 0;
    do {
        Check(block.size() - at >= 10);
        const Bytes head(block.begin() + static_cast<std::ptrdiff_t>(at),
                         block.begin() + static_cast<std::ptrdiff_t>(at) + 6);
        Check(head == Bytes{0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0x01});
        const std::size_t n = Be16(block, at + 6);
        Check(block.size() - at >= n + 10);
        Check(block[at + 8 + n] == 0x0D && block[at + 9 + n] == 0x0A);
        out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   block.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
        at += n + 10;
    } while (at < block.size());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) {
        return 0;
    }
    // Type codes around every boundary, negative ones included.
    const int ver = static_cast<std::int8_t>(data[0]);
    const std::uint8_t channel = data[1];
    const std::int64_t idd = std::int64_t{data[2]} << 24 | std::int64_t{data[3]} << 16 |
                             std::int64_t{data[4]} << 8 | data[5];
    const Bytes payload(data + 6, data + size);

    const auto block = vexa::BuildThruBlock(ver, idd, channel, payload);
    const auto number = vexa::DecimalReading(static_cast<std::uint64_t>(idd));
    const bool framed = ver <= 10 || (ver <= 20 && number.has_value()) || ver == 21 || ver == 31;
    Check(block.has_value() == framed);
    if (!block) {
        return 0;
    }
    if (ver <= 10) {
        Check(Unstuff(*block) == payload);
    } else if (ver <= 20) {
        Check(UnwrapPackets(*block, *number, channel == 0 ? 1 : 2) == payload);
    } else if (ver == 21) {
        Check(UnwrapDelimited(*block) == payload);
    } else {
        Check(UnwrapLines(*block) == payload);
    }
    return 0;
}
