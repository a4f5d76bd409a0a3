// Byte images of gateway rows. Incoming bytes are size-checked and copied into the packed
// record, never cast; the exchange form is the row without the second channel port.
#include "common/gate_desc.h"

#include <cstring>

namespace vexa {
namespace {

// The exchange form keeps bytes [0, 219) of the row and then Info1 and Info2.
constexpr std::size_t SharedHead = offsetof(TGateDesc, PortUse2);
constexpr std::size_t InfoBytes = GateDescSize - offsetof(TGateDesc, Info1);

static_assert(SharedHead == offsetof(TGateDescExchange, Info1));
static_assert(InfoBytes == GateDescExchangeSize - offsetof(TGateDescExchange, Info1));

} // namespace

std::array<std::uint8_t, GateDescSize> GateDescToBytes(const TGateDesc& row) {
    std::array<std::uint8_t, GateDescSize> bytes{};
    std::memcpy(bytes.data(), &row, GateDescSize);
    return bytes;
}

bool GateDescFromBytes(std::span<const std::uint8_t> bytes, TGateDesc& row) {
    if (bytes.size() != GateDescSize) {
        return false;
    }
    std::memcpy(&row, bytes.data(), GateDescSize);
    return true;
}

TGateDescExchange ToExchangeRow(const TGateDesc& row) {
    const auto bytes = GateDescToBytes(row);
    std::array<std::uint8_t, GateDescExchangeSize> image{};
    std::memcpy(image.data(), bytes.data(), SharedHead);
    std::memcpy(image.data() + SharedHead, bytes.data() + offsetof(TGateDesc, Info1), InfoBytes);
    TGateDescExchange out{};
    ExchangeRowFromBytes(image, out);
    return out;
}

TGateDesc FromExchangeRow(const TGateDescExchange& row) {
    const auto bytes = ExchangeRowToBytes(row);
    // The second channel port does not travel: it arrives closed and unnumbered (zeros).
    std::array<std::uint8_t, GateDescSize> image{};
    std::memcpy(image.data(), bytes.data(), SharedHead);
    std::memcpy(image.data() + offsetof(TGateDesc, Info1), bytes.data() + SharedHead, InfoBytes);
    TGateDesc out{};
    GateDescFromBytes(image, out);
    return out;
}

std::array<std::uint8_t, GateDescExchangeSize> ExchangeRowToBytes(const TGateDescExchange& row) {
    std::array<std::uint8_t, GateDescExchangeSize> bytes{};
    std::memcpy(bytes.data(), &row, GateDescExchangeSize);
    return bytes;
}

bool ExchangeRowFromBytes(std::span<const std::uint8_t> bytes, TGateDescExchange& row) {
    if (bytes.size() != GateDescExchangeSize) {
        return false;
    }
    std::memcpy(&row, bytes.data(), GateDescExchangeSize);
    return true;
}

} // namespace vexa
