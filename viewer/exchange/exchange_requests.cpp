/*
 * Builds one viewer request: a header sized to the data that the request type calls for.
 */
#include "viewer/exchange/exchange_requests.h"

#include "common/command_codes.h"
#include "common/exchange_codec.h"
#include "common/package.h"

namespace vexa {

std::optional<std::vector<std::uint8_t>> RequestContent(TRequestType type,
                                                        std::string_view accessPassword) {
    TWireWriter data;
    std::uint16_t command = 0;
    switch (type) {
    case TRequestType::GateList:
        command = CommandWord(TCommandCode::LogRequest);
        // A key too long to encode gives no request, not a cut-short one.
        if (!data.WriteText(accessPassword)) {
            return std::nullopt;
        }
        break;
    case TRequestType::Ping:
        command = CommandWord(TCommandCode::Ping);
        break;
    // Other enum values build nothing.
    default:
        return std::nullopt;
    }
    // A ping has no data, so its length is 0 and it is a bare header.
    const TExchangeHeader header =
        MakeHeader("127.0.0.1", "0.0.0.0", command, static_cast<std::uint32_t>(data.Data().size()));
    return BuildContent(header, data.Data());
}

} // namespace vexa
