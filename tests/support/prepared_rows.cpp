// Prepared rows behind tests/support/prepared_rows.h, written with the server's own table
// writer: the file format is not what these tests check.
#include "tests/support/prepared_rows.h"

#include "tests/support/packet_builders.h"

#include <string>

namespace vexa::test_support {

TRowImage RowsWith(std::initializer_list<TGateDesc> rows) {
    // Index 0 is the header row: its Row field holds the count of rows used. Two rows give
    // image[1].Row 1, image[2].Row 2 and image[0].Row 2.
    TRowImage image(RowTotal);
    std::size_t r = 0;
    for (const TGateDesc& row : rows) {
        // Pre-increment puts the first row at index 1, leaving index 0 for the count.
        image[++r] = row;
        image[r].Row = static_cast<std::uint16_t>(r);
    }
    image[0].Row = static_cast<std::uint16_t>(r);
    return image;
}

TGateDesc EthernetRow(int ver, int port, int channel1, int channel2) {
    TGateDesc row{};
    row.IDD = EthernetRowNumber(port);
    row.Ver = ver;
    // Port 5000, say, gives the text "Eth: 5000".
    row.IMEI.Assign("Eth: " + std::to_string(port));
    row.PortNum1 = static_cast<std::uint16_t>(channel1);
    row.PortNum2 = static_cast<std::uint16_t>(channel2);
    row.PacketType = 0xFFFF0000u;
    return row;
}

TGateDesc ChannelRow(std::uint32_t idd, int ver, int channel1, int channel2) {
    TGateDesc row{};
    row.IDD = idd;
    row.Ver = ver;
    row.PortNum1 = static_cast<std::uint16_t>(channel1);
    row.PortNum2 = static_cast<std::uint16_t>(channel2);
    return row;
}

bool WriteRows(const std::filesystem::path& home, const TRowImage& rows) {
    // The && stops early, so the backup is written only when the main file was.
    return WriteTableFile(home / TableFileName, rows) &&
           WriteTableFile(home / TableBackupName, rows);
}

} // namespace vexa::test_support
