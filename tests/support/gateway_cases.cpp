/*
 * Builds the table of one identification per gateway type, giving each case a number that carries
 * `base`. For most types `base` is the number's high byte; for types 21 and 31 it sits in the
 * digits the number is read from. CaseDollarIdent fills a '$' identification record and leaves the
 * encoding to BuildDollarIdent. AwkwardBytes hands out one fixed byte list built once.
 */
#include "tests/support/gateway_cases.h"

#include <string>

namespace vexa::test_support {
TBytes CaseDollarIdent(int kind, std::uint32_t idd) {
    TDollarIdent ident;
    ident.Kind = kind;
    ident.Idd = idd;
    ident.ModeByte = 0x20; // GSM module, no time request
    // Kind 13 gets a text one digit longer (19 characters) than the other kinds (18).
    ident.Text = kind == 13 ? "8970101123456789012" : "897010112345678901";
    return BuildDollarIdent(ident);
}

std::vector<TGatewayCase> GatewayCases(std::uint8_t base) {
    // With base 0x20, high is 0x20000000, and type 1's number is 0x20000001.
    const std::uint32_t high = std::uint32_t{base} << 24;
    // Type 21 numbers are 0x3xxxx from four hexadecimal digits and type 31 numbers the last
    // eight digits of the IMEI read as hexadecimal: each keeps `base` in digits of its own.
    const char* hex = "0123456789ABCDEF";
    // Worked through for base 0x20: high21 = 2 and low21 = (0xB + 0x20) & 0xF = 0xB. That gives
    // kind21 "2B3C" and idd21 = 0x30000 | 0x2000 | 0xB00 | 0x3C = 0x32B3C, the same four digits
    // after the 3.
    const unsigned high21 = (base >> 4) & 0xF;
    const unsigned low21 = (0xB + base) & 0xF;
    const std::string kind21 = std::string{hex[high21], hex[low21]} + "3C";
    const std::uint32_t idd21 = 0x30000 | high21 << 12 | low21 << 8 | 0x3C;
    // For base 0x20 the IMEI is "356938020000031". Its last eight digits, "20000031", read as
    // hexadecimal, are 0x20000031, which equals idd31.
    const std::string imei =
        "3569380" + std::string{hex[(base >> 4) & 0xF], hex[base & 0xF]} + "000031";
    const std::uint32_t idd31 = high | 0x31;
    return {
        {"type 1", PlainIdentOf(1, high | 0x01), high | 0x01, 1, 0},
        {"type 2", PlainIdentOf(2, high | 0x02), high | 0x02, 2, 0},
        {"type 3", PlainIdentOf(3, high | 0x03), high | 0x03, 3, 0},
        {"type 4", PlainIdentOf(4, high | 0x04), high | 0x04, 4, 0},
        {"type 11", CaseDollarIdent(11, high | 0x11), high | 0x11, 11, 0},
        {"type 12", CaseDollarIdent(12, high | 0x12), high | 0x12, 12, 0},
        {"type 13", CaseDollarIdent(13, high | 0xAB13), high | 0xAB13, 13, 0},
        {"type 14", CaseDollarIdent(14, high | 0xAB14), high | 0xAB14, 14, 18},
        {"type 15", CaseDollarIdent(15, high | 0x15), high | 0x15, 15, 0},
        {"type 16", CaseDollarIdent(16, high | 0xAB16), high | 0xAB16, 16, 18},
        {"type 17", CaseDollarIdent(17, high | 0x17), high | 0x17, 17, 18},
        {"type 18", CaseDollarIdent(18, high | 0x18), high | 0x18, 18, 18},
        {"type 19", CaseDollarIdent(19, high | 0x19), high | 0x19, 19, 0},
        {"type 21", BuildKind21Ident(kind21), idd21, 21, 20},
        {"type 31", BuildKind31Ident(imei), idd31, 31, 24},
    };
}

// The function-local static is built once, so the returned reference stays valid for the whole
// run.
const TBytes& AwkwardBytes() {
    static const TBytes bytes = {0x01, 0xFD, 0xFE, 0xC0, 0xC1, 0xC3, 0x24, 0x26,
                                 0x10, 0x02, 0x0D, 0x0A, 0x00, 0xED, 0xEE, 0x7F};
    return bytes;
}

} // namespace vexa::test_support
