/*
 * Asks the server's gateway port for one gateway's record over a new client connection and gives
 * back the two 16-bit fields and the row only when the reply has the expected shape. RowText reads
 * a length-prefixed string out of such a row.
 */
#include "tests/support/gateway_info.h"

#include "tests/support/fake_client.h"

namespace vexa::test_support {

std::optional<TGatewayInfo> GatewayInfo(int gatePort, std::uint32_t number) {
    TFakeClient peer(gatePort);
    const TDecodedFrame reply = peer.Request(BuildInfoFrame(number), 5s);
    // A reply counts only if it is valid, carries command 0x8104, has exactly 6 header bytes plus
    // one full row, and its first 16-bit field is 1; anything else, including a timeout, gives
    // nothing.
    if (!reply.Valid || reply.Command != 0x8104 || reply.Data.size() != 6 + GatewayRowSize ||
        Le16(reply.Data, 0) != 1) {
        return std::nullopt;
    }
    return TGatewayInfo{Le16(reply.Data, 2), Le16(reply.Data, 4),
                        TBytes(reply.Data.begin() + 6, reply.Data.end())};
}

std::string RowText(const TBytes& row, std::size_t offset) {
    // The length byte at `offset` says how many bytes follow: a 9 at offset 87 yields bytes 88 to
    // 96. at() throws when `offset` lies beyond the row.
    const std::size_t length = row.at(offset);
    return std::string(row.begin() + static_cast<std::ptrdiff_t>(offset + 1),
                       row.begin() + static_cast<std::ptrdiff_t>(offset + 1 + length));
}

} // namespace vexa::test_support
