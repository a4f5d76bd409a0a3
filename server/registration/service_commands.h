// The service commands that peers other than gateways send as their first message on the
// gateway port: the log request, attaching a client to a gateway, the table queries and the
// state pages. They run inside the registration listener with TablesLock held, move the
// connection out of the gateway table, queue their replies in the connection's output, and
// leave every hand-over and operator message for after the lock is released.
#pragma once

#include "server/registration/accept_registration_in.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexa {

// The number a client slot holds after a query was answered on its connection.
inline constexpr std::int64_t QueryServedIDD = 0xFFFFFFFE;

// Gives a client slot that took over a connection to the thread that serves clients (the
// client relay). False when none serves clients now: the connection is then closed instead
// of sitting in a slot that nothing reads or times out.
using TClientHandOver = std::function<bool(int slot, int fd)>;
// A log request with the right key: a log sender takes the descriptor and answers from then
// on. False when none of its entries is free; the descriptor then stays the caller's.
using TLogRequest = std::function<bool(int fd)>;

// The registration listener's hook for service frames.
TServiceCommands MakeServiceCommands(TClientHandOver clients, TLogRequest logs);

// --- Decoders of command data: pure, and reading only inside the bytes they are given. ---

// The first field of the data is a string field equal to key (compared in a time that does
// not depend on where the texts differ).
bool HasAccessKey(std::span<const std::uint8_t> data, std::string_view key);

struct TAttachRequest {
    std::uint32_t Number = 0; // taken as IDD without conversion; TypeQueryNumber asks a type
    std::uint8_t Channel = 0;
    std::uint32_t QueryNumber = 0; // with TypeQueryNumber: the gateway asked about, or 0
    std::string Name;              // code page 1251, at most AttachNameSize characters
};
inline constexpr std::size_t AttachNameSize = 30;

// 4-byte number, channel byte, name bytes from offset 5 (at most 30). Missing channel and
// name stay 0 and empty; nothing when the data is shorter than the number.
std::optional<TAttachRequest> DecodeAttachRequest(std::span<const std::uint8_t> data);

} // namespace vexa
