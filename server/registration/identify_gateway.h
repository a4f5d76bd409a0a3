// What a gateway is, from the first block it sends: its kind (the slot's type code), number,
// signal, operator identity and timeout; and writing that into its slot. Identification reads
// only inside the block; a block that fits no kind gives an empty record, never a guess.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexa {

// The identification record. Texts are code page 1251 bytes, clamped to the capacity the
// record has always had (IPText 20, IMEI 30, OperText 30, NumberText 8, Phone 12).
struct TGateIdent {
    std::uint8_t Kind = 0; // type code; 0 = not recognised
    std::string IPText;
    std::string IMEI;
    std::string OperText; // IMSI, ICCID or interface label, by kind
    std::int64_t Number = 0;
    std::string NumberText; // Number as 8 upper-case hexadecimal digits
    std::uint8_t Signal = 0;
    std::string Phone;
    std::uint8_t Mode = 0;        // top three bits of the mode byte ('$' kinds 14 to 17, 19)
    std::uint8_t Period = 0;      // minutes; the slot's timeout is Period * 240 s (0 counts as 1)
    std::uint32_t DataOffset = 0; // first byte after the identification message
};

// Recognises the first block of a gateway connection. Contract: reads block[0..size) only;
// any bytes are accepted; the result is either a recognised record (Kind != 0) or an empty
// one (every field zero or empty). A record may still carry Number 0 or a number above
// 0x99999999, which the caller rejects. timeoutInSeconds is the TimeoutIn setting, used for
// the kinds that do not report their own period.
TGateIdent IdentifyGateway(std::span<const std::uint8_t> block, int timeoutInSeconds);

// The operator names 1..8 ("МТС", "Билайн", "Мегафон", "Velcom", "МТС", "Life", "Tele2",
// "МОТИВ") in code page 1251; empty for any other number.
std::string OperatorName(int number);
// The operator number 1..8 of a name from the operator tables (0 = none), for later commands.
// `oper` is code page 1251 as the slots and rows keep it; the first equal name wins, so
// "МТС" is always 1.
int OperatorNumber(std::string_view oper);
// The operator of a five-digit ICCID code (country code and issuer: "70101" is 1), 0 when
// the text is not a number or not in the table. UDP gateways report the same code.
int OperatorOfIccidCode(std::string_view code);

// Writes slot `slot` (0..42000; TablesLock held by the caller): IDD (told to the number
// index), RSSI, Option 0,
// ConnectTime now, Pending cleared, Ver, Identified, UDP cleared, TimeOutSec and TimeOut from
// the period, and Oper and Info from the record's kind (the fallback texts from the current
// language file). Does nothing for a slot index outside the table.
void RegisterGateway(int slot, const TGateIdent& ident);

} // namespace vexa
