// The viewer's receive path (frame receiver and row handling) over arbitrary bytes, and over
// streams of well-formed, odd and damaged row messages built from the input. Whatever comes,
// the list never holds more rows than the server's count, the index always names each held
// row at its place, and a reset leaves an empty list.
#include "common/command_codes.h"
#include "common/exchange_codec.h"
#include "common/package.h"
#include "fuzz/fuzz_check.h"
#include "viewer/exchange/server_exchange.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using vexa::fuzz::Check;

using namespace vexa;

void Check(const TServerExchange& entry, bool kept) {
    const TExchangeProgress progress = entry.Progress();
    Check(!(progress.GPRSGateCount >= 0 &&
            progress.Held > static_cast<std::size_t>(progress.GPRSGateCount)));
    Check(!(progress.GPRSGateCount < 0 && progress.Held != 0));
    Check(!(!kept && (progress.Held != 0 || progress.GPRSGateCount != -1)));
    Check(entry.IndexConsistent());
}

void FeedInPieces(TServerExchange& entry, std::span<const std::uint8_t> bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const bool kept = entry.FeedBytes(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        Check(entry, kept);
    }
}

// One row message from five input bytes: count, number, kind of message, Use, and where the
// wire bytes are cut. Small counts and numbers make the list fill, shrink and reset often.
std::vector<std::uint8_t> MessageOf(std::span<const std::uint8_t, 5> b) {
    const std::uint16_t count =
        b[0] >= 0xF8 ? static_cast<std::uint16_t>(0xFFF8 + (b[0] & 7)) : std::uint16_t(b[0] % 12);
    TGateRowMessage message;
    message.Count = count;
    message.Index = b[1];
    message.Row.IDD = (b[1] & 0x80) ? (std::int64_t{b[1] & 0x0F} << 40) | 1 : b[1] % 16;
    message.Row.Use = b[3];
    const auto data = EncodeGateRowMessage(message);
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    std::uint16_t command = ReplyWord(TCommandCode::LogRequest);
    switch (b[2] % 8) {
    case 1:
        command = CommandWord(TCommandCode::LogRequest);
        break;
    case 2:
        bytes[0] = 2; // first word not 1
        break;
    case 3:
        bytes.resize(b[3] % bytes.size()); // too short for a row
        break;
    default:
        break;
    }
    auto wire = BuildPackage(BuildContent(
        MakeHeader("127.0.0.1", "127.0.0.1", command, static_cast<std::uint32_t>(bytes.size())),
        bytes));
    if (b[2] % 8 == 4) {
        wire[b[4] % wire.size()] ^= static_cast<std::uint8_t>(b[3] | 1); // damaged on the way
    }
    return wire;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    TServerExchange entry{"127.0.0.1", 10000, "KEY"};
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const std::size_t piece = (data[0] >> 1) % 17 + 1;
    if ((data[0] & 1) != 0) {
        FeedInPieces(entry, input, piece);
        return 0;
    }
    std::vector<std::uint8_t> stream;
    for (std::size_t at = 0; at + 5 <= input.size(); at += 5) {
        const auto message = MessageOf(input.subspan(at).first<5>());
        stream.insert(stream.end(), message.begin(), message.end());
    }
    FeedInPieces(entry, stream, piece * 37);
    return 0;
}
