// DecodeFrame over arbitrary blocks: no crash or overrun, and a valid result is
// self-consistent and survives a round trip through the encoder.
#include "common/frame_codec.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    const TDecodedFrame frame = DecodeFrame({data, size});
    if (!frame.Valid) {
        return 0;
    }
    if (frame.Length >= FrameLengthLimit || frame.Data.size() != frame.Length) {
        std::abort();
    }
    // Re-encode with the decoded command and source: the decoder must read it back as is.
    const auto wire =
        EncodeRequestFrame("127.0.0.1", frame.Address, frame.Command, frame.Data, frame.Parameter);
    const TDecodedFrame again = DecodeFrame(wire);
    if (!again.Valid || again.Command != frame.Command || again.Parameter != frame.Parameter ||
        again.Address != frame.Address || again.Data != frame.Data) {
        std::abort();
    }
    return 0;
}
