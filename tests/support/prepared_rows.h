// Gateway rows put into a server's installation folder before it starts, for tests of what
// rows alone make the server do: fixed-port Ethernet rows that listen on their own port and
// rows whose channel ports open while their gateway is connected.
#pragma once

#include "server/tables/table_file.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>

namespace vexa::test_support {

// A whole table (RowTotal rows) holding these rows as rows 1, 2, ... and their count.
TRowImage RowsWith(std::initializer_list<TGateDesc> rows);
// A fixed-port Ethernet row of type `ver` (91, or 92 with a disconnect timeout) listening on
// `port`, with channel ports (0: none).
TGateDesc EthernetRow(int ver, int port, int channel1 = 0, int channel2 = 0);
// A gateway row with channel ports (0: none), as an operator enters it.
TGateDesc ChannelRow(std::uint32_t idd, int ver, int channel1, int channel2 = 0);
// Writes the table file and its backup copy into the folder; false when either failed.
bool WriteRows(const std::filesystem::path& home, const TRowImage& rows);

} // namespace vexa::test_support
