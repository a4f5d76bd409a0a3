// One gateway of each type code the relay knows, as the relay tests of the client port and
// the TLS port both use them: its identification, number, type and the size of the answer
// the identification gets.
#pragma once

#include "tests/support/packet_builders.h"

#include <cstdint>
#include <vector>

namespace vexa::test_support {

struct TGatewayCase {
    const char* Name;
    TBytes Identification;
    std::uint32_t Idd;
    int Type;
    std::size_t AnswerSize; // bytes the identification is answered with
};

// Numbers start with `base` in the high byte (0x20 for 0x20000001, ...), so that two tests
// in one server can use the table without meeting.
std::vector<TGatewayCase> GatewayCases(std::uint8_t base = 0x20);

// The '$' identification of the table's gateways of that kind (a GSM module that asks for
// no time).
TBytes CaseDollarIdent(int kind, std::uint32_t idd);

// Bytes that every framing has to escape or could mistake for its own.
const TBytes& AwkwardBytes();

} // namespace vexa::test_support
