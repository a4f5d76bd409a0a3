// The gateway row as stored in the table file and sent to viewers: a byte-exact record.
// Every offset below is a file and wire format; the static_asserts pin them down.
#pragma once

#include "platform/datetime.h"
#include "platform/short_string.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa {

#pragma pack(push, 1)

struct TGateDesc {
    std::int64_t IDD; // the gateway's number (for fixed-port rows, made from the port)
    std::uint8_t Use;
    std::int32_t Ver; // the gateway's type code, negative for a UDP gateway; not a version
    TShortString<20> Oper;
    TShortString<30> IMEI;
    std::uint8_t RSSI;
    TShortString<20> ID;
    TShortString<16> ClientIP;
    TDateTime ClientConnectTime;
    TDateTime ClientUseTime;
    TShortString<30> ClientName;
    TDateTime ConnectTime;
    TDateTime UseTime;
    std::uint8_t GActive;
    std::uint8_t CActive;
    TDateTime DisconnectTime;
    std::uint32_t PacketType;
    std::uint32_t TrafficIn;
    std::uint32_t TrafficAllIn;
    std::uint32_t TrafficOut;
    std::uint32_t TrafficAllOut;
    std::int32_t Disconnect;
    std::int32_t OnUnit;
    std::int32_t OnWork;
    std::uint16_t Row;
    std::uint8_t Change;
    std::uint8_t PortUse1;
    std::uint16_t PortNum1;
    std::int32_t PortSocket;
    std::uint8_t PortUse2;
    std::uint16_t PortNum2;
    std::int32_t PortSocket2;
    TShortString<20> Info1;
    TShortString<100> Info2;
};

// The row as exchanged with viewers and the central information server: the same layout
// without the second channel port.
struct TGateDescExchange {
    std::int64_t IDD;
    std::uint8_t Use;
    std::int32_t Ver;
    TShortString<20> Oper;
    TShortString<30> IMEI;
    std::uint8_t RSSI;
    TShortString<20> ID;
    TShortString<16> ClientIP;
    TDateTime ClientConnectTime;
    TDateTime ClientUseTime;
    TShortString<30> ClientName;
    TDateTime ConnectTime;
    TDateTime UseTime;
    std::uint8_t GActive;
    std::uint8_t CActive;
    TDateTime DisconnectTime;
    std::uint32_t PacketType;
    std::uint32_t TrafficIn;
    std::uint32_t TrafficAllIn;
    std::uint32_t TrafficOut;
    std::uint32_t TrafficAllOut;
    std::int32_t Disconnect;
    std::int32_t OnUnit;
    std::int32_t OnWork;
    std::uint16_t Row;
    std::uint8_t Change;
    std::uint8_t PortUse1;
    std::uint16_t PortNum1;
    std::int32_t PortSocket;
    TShortString<20> Info1;
    TShortString<100> Info2;
};

#pragma pack(pop)

static_assert(sizeof(TGateDesc) == 348);
static_assert(offsetof(TGateDesc, IDD) == 0);
static_assert(offsetof(TGateDesc, Use) == 8);
static_assert(offsetof(TGateDesc, Ver) == 9);
static_assert(offsetof(TGateDesc, Oper) == 13);
static_assert(offsetof(TGateDesc, IMEI) == 34);
static_assert(offsetof(TGateDesc, RSSI) == 65);
static_assert(offsetof(TGateDesc, ID) == 66);
static_assert(offsetof(TGateDesc, ClientIP) == 87);
static_assert(offsetof(TGateDesc, ClientConnectTime) == 104);
static_assert(offsetof(TGateDesc, ClientUseTime) == 112);
static_assert(offsetof(TGateDesc, ClientName) == 120);
static_assert(offsetof(TGateDesc, ConnectTime) == 151);
static_assert(offsetof(TGateDesc, UseTime) == 159);
static_assert(offsetof(TGateDesc, GActive) == 167);
static_assert(offsetof(TGateDesc, CActive) == 168);
static_assert(offsetof(TGateDesc, DisconnectTime) == 169);
static_assert(offsetof(TGateDesc, PacketType) == 177);
static_assert(offsetof(TGateDesc, TrafficIn) == 181);
static_assert(offsetof(TGateDesc, TrafficAllIn) == 185);
static_assert(offsetof(TGateDesc, TrafficOut) == 189);
static_assert(offsetof(TGateDesc, TrafficAllOut) == 193);
static_assert(offsetof(TGateDesc, Disconnect) == 197);
static_assert(offsetof(TGateDesc, OnUnit) == 201);
static_assert(offsetof(TGateDesc, OnWork) == 205);
static_assert(offsetof(TGateDesc, Row) == 209);
static_assert(offsetof(TGateDesc, Change) == 211);
static_assert(offsetof(TGateDesc, PortUse1) == 212);
static_assert(offsetof(TGateDesc, PortNum1) == 213);
static_assert(offsetof(TGateDesc, PortSocket) == 215);
static_assert(offsetof(TGateDesc, PortUse2) == 219);
static_assert(offsetof(TGateDesc, PortNum2) == 220);
static_assert(offsetof(TGateDesc, PortSocket2) == 222);
static_assert(offsetof(TGateDesc, Info1) == 226);
static_assert(offsetof(TGateDesc, Info2) == 247);

static_assert(sizeof(TGateDescExchange) == 341);
static_assert(offsetof(TGateDescExchange, PortSocket) == 215);
static_assert(offsetof(TGateDescExchange, Info1) == 219);
static_assert(offsetof(TGateDescExchange, Info2) == 240);

inline constexpr std::size_t GateDescSize = sizeof(TGateDesc);
inline constexpr std::size_t GateDescExchangeSize = sizeof(TGateDescExchange);

// Byte images of a row. Rows are read from outside only through these, never by casting
// received bytes; text lengths stay clamped by TShortString when read.
std::array<std::uint8_t, GateDescSize> GateDescToBytes(const TGateDesc& row);
// Fails (false) unless exactly GateDescSize bytes are given.
bool GateDescFromBytes(std::span<const std::uint8_t> bytes, TGateDesc& row);
TGateDescExchange ToExchangeRow(const TGateDesc& row);
TGateDesc FromExchangeRow(const TGateDescExchange& row);
std::array<std::uint8_t, GateDescExchangeSize> ExchangeRowToBytes(const TGateDescExchange& row);
bool ExchangeRowFromBytes(std::span<const std::uint8_t> bytes, TGateDescExchange& row);

} // namespace vexa
