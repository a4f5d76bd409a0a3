// The two messages the viewer sends on a server's gateway port: the gateway list request,
// which carries the access key, and the ping that keeps the server's log sender from
// timing the connection out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vexa {

enum class TRequestType : int {
    GateList = 1,
    Ping = 2,
};

// Header (to 127.0.0.1 from 0.0.0.0, the exact data length) and data of a request. Nothing
// when the key cannot be encoded (longer than 255 UTF-16 units); the server's decoder
// checks the length, so a request is sent whole or not at all.
std::optional<std::vector<std::uint8_t>> RequestContent(TRequestType type,
                                                        std::string_view accessPassword);

} // namespace vexa
