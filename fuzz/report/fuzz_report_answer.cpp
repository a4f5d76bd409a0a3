// The central server's bytes after a report, fed in arbitrary pieces: nothing is accepted
// from fewer bytes than a frame takes, the receiver stays bounded, and a right answer sent
// after any garbage is still accepted.
#include "fuzz/fuzz_check.h"
#include "server/report/report_message.h"

#include <algorithm>
#include <cstdlib>

using vexa::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    if (size < 9) {
        return 0;
    }
    // The addresses of the report this answer is checked against, then the piece size.
    TAddressBytes destination{};
    TAddressBytes source{};
    std::copy_n(data, 4, destination.begin());
    std::copy_n(data + 4, 4, source.begin());
    const std::size_t piece = data[8] % 31 + 1;
    const std::span<const std::uint8_t> stream(data + 9, size - 9);

    TPackage package;
    bool accepted = false;
    for (std::size_t at = 0; at < stream.size() && !accepted; at += piece) {
        accepted = FeedAnswerBytes(package, stream.subspan(at, std::min(piece, stream.size() - at)),
                                   destination, source);
        Check(package.InputBuf.size() <= TPackage::MaxInputBuf);
    }
    // 10 02, a 16-byte header, the checksum, 10 03.
    Check(!(accepted && stream.size() < 22));
    if (accepted) {
        return 0;
    }

    // Whatever the garbage left behind, a pending escape resolved, the answer is taken.
    if (package.FlagOn) {
        const std::uint8_t reset = 0;
        FeedAnswerBytes(package, std::span(&reset, 1), destination, source);
    }
    TExchangeHeader header;
    header.Destination = source;
    header.Source = destination;
    header.Command = ReplyWord(TCommandCode::Report);
    const auto wire = BuildPackage(BuildContent(header, {}));
    Check(FeedAnswerBytes(package, wire, destination, source));
    return 0;
}
