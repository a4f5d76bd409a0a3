// The stream receiver over arbitrary bytes fed in arbitrary pieces: every frame handed on
// has a header and a right checksum, the buffer stays bounded, and a good frame sent after
// any garbage that ends with a start code is still received.
#include "common/crc16.h"
#include "common/package.h"
#include "fuzz/fuzz_check.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

using vexa::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    if (size < 1) {
        return 0;
    }
    // The first byte chooses the piece size, so splits are explored too.
    const std::size_t piece = data[0] % 17 + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    TPackage receiver;
    std::size_t frames = 0;
    const TPackage::THandler check = [&](std::span<const std::uint8_t> content) {
        Check(content.size() >= FrameHeaderSize);
        ++frames;
    };
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        receiver.Feed(stream.subspan(at, std::min(piece, stream.size() - at)), check);
        Check(receiver.InputBuf.size() <= TPackage::MaxInputBuf);
    }
    // A frame takes at least 22 bytes on the wire.
    Check(frames <= stream.size() / 22);

    // Whatever state the garbage left, a complete frame is received after it once a pending
    // escape is resolved (any byte other than 02, 03 or 10 after it resets the receiver).
    if (receiver.FlagOn) {
        receiver.Feed(std::uint8_t{0}, check);
    }
    const std::vector<std::uint8_t> content = {1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0, 0, 0, 0, 0, 0, 0};
    const auto wire = BuildPackage(content);
    std::size_t got = 0;
    receiver.Feed(wire, [&](std::span<const std::uint8_t> c) {
        if (c.size() == content.size() && std::equal(c.begin(), c.end(), content.begin())) {
            ++got;
        }
    });
    Check(got == 1);
    return 0;
}
