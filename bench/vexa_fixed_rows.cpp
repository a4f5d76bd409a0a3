// Writes a table file (and its backup) holding `count` fixed-port Ethernet rows, type 91,
// on the server ports first..first+count-1, for the idle benchmark of many listeners.
// Usage: vexa_fixed_rows HOME COUNT FIRST_PORT
#include "common/gateway_number.h"
#include "server/tables/table_file.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    using namespace vexa;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOME COUNT FIRST_PORT\n", argv[0]);
        return 2;
    }
    const std::filesystem::path home = argv[1];
    const int count = std::atoi(argv[2]);
    const int first = std::atoi(argv[3]);
    if (count < 0 || count > MaxRowCount || first < 1025 || first + count - 1 > 65535) {
        std::fprintf(stderr, "count or ports out of range\n");
        return 2;
    }
    TRowImage rows(RowTotal);
    for (int r = 1; r <= count; ++r) {
        const int port = first + r - 1;
        TGateDesc& row = rows[static_cast<std::size_t>(r)];
        row.IDD = static_cast<std::int64_t>(
            FixedPortIdd(TFixedPortKind::Ethernet, static_cast<std::uint16_t>(port)));
        row.Ver = 91;
        row.Row = static_cast<std::uint16_t>(r);
        row.PacketType = ResetPacketType;
        row.IMEI.Assign("Eth: " + std::to_string(port));
    }
    rows[0].Row = static_cast<std::uint16_t>(count);
    if (!WriteTableFile(home / TableFileName, rows) ||
        !WriteTableFile(home / TableBackupName, rows)) {
        std::fprintf(stderr, "cannot write the table files in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
