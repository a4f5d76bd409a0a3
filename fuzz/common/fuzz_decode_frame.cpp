// DecodeFrame over arbitrary blocks: no crash or overrun, and a valid result is
// self-consistent and survives a round trip through the encoder.
#include "common/frame_codec.h"
#include "fuzz/fuzz_check.h"

#include <cstdlib>

using vexa::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    const TDecodedFrame frame = DecodeFrame({data, size});
    if (!frame.Valid) {
        return 0;
    }
    Check(frame.Length < FrameLengthLimit);
    Check(frame.Data.size() == frame.Length);
    // Re-encode with the decoded command and source: the decoder must read it back as is.
    const auto wire =
        EncodeRequestFrame("127.0.0.1", frame.Address, frame.Command, frame.Data, frame.Parameter);
    const TDecodedFrame again = DecodeFrame(wire);
    Check(again.Valid);
    Check(again.Command == frame.Command);
    Check(again.Parameter == frame.Parameter);
    Check(again.Address == frame.Address);
    Check(again.Data == frame.Data);
    return 0;
}
