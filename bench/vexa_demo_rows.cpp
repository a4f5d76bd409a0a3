// Writes a table file (and its backup) with `count` rows. Without FIRST_PORT: varied gateway
// rows, as a server that has run for a while would hold (types, operators, signal levels,
// dates, traffic, channel ports, notes; numbers 0x10000001 upwards, values fixed by the row
// number), for screenshots of the viewer and for trying the windows by hand. With
// FIRST_PORT: fixed-port Ethernet rows of type 91 on the server ports FIRST_PORT upwards,
// for the idle benchmark of many listeners.
// Usage: vexa_demo_rows HOME COUNT [FIRST_PORT]
#include "common/gateway_number.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "server/tables/table_file.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    using namespace vexa;
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s HOME COUNT [FIRST_PORT]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path home = argv[1];
    const int count = std::atoi(argv[2]);
    const int firstPort = argc == 4 ? std::atoi(argv[3]) : 0;
    if (count < 0 || count > MaxRowCount ||
        (argc == 4 && (firstPort < 1025 || firstPort + count - 1 > 65535))) {
        std::fprintf(stderr, "count or ports out of range\n");
        return 2;
    }
    constexpr std::array<std::int32_t, 12> Types = {11, 14, 13, 12, 1, 3, 21, 31, 91, 92, 81, 15};
    constexpr std::array<const char*, 8> Operators = {"Билайн", "МТС",   "Мегафон", "Velcom",
                                                      "Life",   "Tele2", "",        "МТС"};
    constexpr std::array<const char*, 6> Places = {"ТП-14 ввод 1",     "РП-3 яч. 7", "Котельная",
                                                   "ЖД ул. Садовая 5", "Насосная",   "ПС Северная"};
    const TDateTime now = Now();
    TRowImage rows(RowTotal);
    for (int r = 1; r <= count; ++r) {
        TGateDesc& row = rows[static_cast<std::size_t>(r)];
        const auto k = static_cast<unsigned>(r);
        row.IDD = 0x10000000 + r;
        row.Ver = Types[k % Types.size()];
        row.Oper.Assign(Utf8ToCp1251(Operators[k * 7 % Operators.size()]));
        row.RSSI = row.Ver == 13 || row.Ver == 14
                       ? static_cast<std::uint8_t>(k * 5 % 32)
                       : static_cast<std::uint8_t>(0x100 - 60 - k * 3 % 55);
        row.IMEI.Assign("ICCID: 8970101" + std::to_string(100000000 + k * 7919));
        row.ConnectTime = now - (k % 40) / 24.0 - (k % 7);
        row.DisconnectTime = k % 3 == 0 ? row.ConnectTime - 0.5 : 0;
        row.TrafficIn = k * 104729u % 5000000u;
        row.TrafficOut = k * 7919u % 900000u;
        row.PortNum1 = k % 4 == 0 ? static_cast<std::uint16_t>(30000 + k) : 0;
        row.Info1.Assign(Utf8ToCp1251(Places[k % Places.size()]));
        row.Info2.Assign(k % 5 == 0 ? Utf8ToCp1251("счётчик заменён") : std::string());
        row.Row = static_cast<std::uint16_t>(r);
        row.PacketType = ResetPacketType;
        if (firstPort > 0) {
            const int port = firstPort + r - 1;
            row = TGateDesc{};
            row.IDD = static_cast<std::int64_t>(
                FixedPortIdd(TFixedPortKind::Ethernet, static_cast<std::uint16_t>(port)));
            row.Ver = 91;
            row.Row = static_cast<std::uint16_t>(r);
            row.PacketType = ResetPacketType;
            row.IMEI.Assign("Eth: " + std::to_string(port));
        }
    }
    rows[0].Row = static_cast<std::uint16_t>(count);
    if (!WriteTableFile(home / TableFileName, rows) ||
        !WriteTableFile(home / TableBackupName, rows)) {
        std::fprintf(stderr, "cannot write the table files in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
