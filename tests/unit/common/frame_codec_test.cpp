// Service frame decoding and encoding: the byte vectors of the protocol, the scan rules
// (last valid frame, length limit, stuffing) and hostile blocks.
#include "common/crc16.h"
#include "common/frame_codec.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vexa {
namespace {

using test_support::Concat;
using test_support::PutLe16;
using test_support::PutLe32;
using test_support::TBytes;

// A frame with a given length field and data, stuffed by hand, independent of the encoder.
TBytes HandFrame(std::uint16_t command, std::uint32_t lengthField, const TBytes& data,
                 bool breakChecksum = false) {
    TBytes payload = {10, 0, 0, 1, 192, 168, 0, 7};
    PutLe16(payload, command);
    payload.insert(payload.end(), {0, 0});
    PutLe32(payload, lengthField);
    payload.insert(payload.end(), data.begin(), data.end());
    std::uint16_t crc = CRC16(payload);
    if (breakChecksum) {
        crc ^= 0x0100;
    }
    PutLe16(payload, crc);
    TBytes wire = {0x10, 0x02};
    for (const auto b : payload) {
        wire.push_back(b);
        if (b == 0x10) {
            wire.push_back(0x10);
        }
    }
    wire.insert(wire.end(), {0x10, 0x03});
    return wire;
}

TEST(DecodeFrame, BareBindCommandFromTheProtocolDescription) {
    // 10 02, header (destination 127.0.0.1, source 192.168.0.7, command 02 01, parameter 0,
    // length 0), CRC16 of those 16 bytes low byte first, 10 03.
    const TBytes block = {0x10, 0x02, 127,  0,    0,    1,    192,  168,  0,    7,    0x02,
                          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9C, 0xA5, 0x10, 0x03};
    const TDecodedFrame frame = DecodeFrame(block);
    ASSERT_TRUE(frame.Valid);
    EXPECT_EQ(frame.Command, 0x0102);
    EXPECT_EQ(frame.Parameter, 0);
    EXPECT_EQ(frame.Length, 0u);
    EXPECT_EQ(frame.Address, "192.168.0.7");
    EXPECT_TRUE(frame.Data.empty());
}

TEST(DecodeFrame, StuffedBytesRoundTrip) {
    const std::vector<TBytes> cases = {
        {0x10}, {0x10, 0x10}, {0x10, 0x02, 0x10, 0x03}, {0x02, 0x03, 0x00}, {0x41, 0x10},
    };
    for (const auto& data : cases) {
        const TBytes wire = EncodeRequestFrame("127.0.0.1", "16.16.16.16", 0x0110, data);
        const TDecodedFrame frame = DecodeFrame(wire);
        ASSERT_TRUE(frame.Valid);
        EXPECT_EQ(frame.Data, data);
        EXPECT_EQ(frame.Address, "16.16.16.16");
    }
    // Every 0x10 of the payload goes out doubled.
    const TBytes wire = EncodeRequestFrame("127.0.0.1", "0.0.0.0", 0x0101, TBytes{0x10});
    const TBytes dataOnWire(wire.end() - 6, wire.end() - 4);
    EXPECT_EQ(dataOnWire, (TBytes{0x10, 0x10}));
}

TEST(DecodeFrame, AllByteValuesSurvive) {
    TBytes data(256);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    const TDecodedFrame frame = DecodeFrame(EncodeFrame("1.2.3.4", "5.6.7.8", 0x0104, data));
    ASSERT_TRUE(frame.Valid);
    EXPECT_EQ(frame.Command, 0x8104);
    EXPECT_EQ(frame.Data, data);
}

TEST(DecodeFrame, BytesOutsideTheFrameAreIgnored) {
    const TBytes frame = HandFrame(0x0104, 4, {1, 2, 3, 4});
    const std::vector<std::pair<TBytes, TBytes>> cases = {
        {{0x00, 0x41, 0xFF}, {}},
        {{0x03, 0x02}, {0x55, 0x66}},
        {{0x10, 0x03}, {0x10, 0x10}},
        {{}, {0x10, 0x02, 0x01, 0x02}},          // an unfinished frame after it
        {{}, {0x10, 0x02, 9, 9, 9, 0x10, 0x03}}, // a broken frame after it
    };
    for (const auto& [before, after] : cases) {
        const TDecodedFrame decoded = DecodeFrame(Concat({before, frame, after}));
        ASSERT_TRUE(decoded.Valid);
        EXPECT_EQ(decoded.Command, 0x0104);
        // The data of the valid frame are not overwritten by what follows it.
        EXPECT_EQ(decoded.Data, (TBytes{1, 2, 3, 4}));
    }
}

TEST(DecodeFrame, BrokenFramesAreNotFrames) {
    TBytes dataChanged = HandFrame(0x0104, 4, {1, 2, 3, 4});
    dataChanged[18] ^= 0x01;
    const TBytes whole = HandFrame(0x0102, 0, {});
    const TBytes noEnd(whole.begin(), whole.end() - 2);
    const TBytes noStart(whole.begin() + 2, whole.end());
    const std::vector<std::pair<const char*, TBytes>> cases = {
        {"checksum byte changed", HandFrame(0x0102, 0, {}, true)},
        {"data byte changed", dataChanged},
        {"length field larger than the data", HandFrame(0x0104, 5, {1, 2, 3, 4})},
        {"length field smaller than the data", HandFrame(0x0104, 3, {1, 2, 3, 4})},
        {"no end code", noEnd},
        {"no start code", noStart},
        {"too short for a header", {0x10, 0x02, 1, 2, 3, 0x10, 0x03}},
        {"empty frame", {0x10, 0x02, 0x10, 0x03}},
        {"empty block", {}},
        // A second start code does not restart the frame: the bytes before it stay.
        {"start code inside a frame", Concat({TBytes{0x10, 0x02, 0xAA}, HandFrame(0x0102, 0, {})})},
        // An escaped 0x10 followed by 0x02 is data, not a start code.
        {"stuffed 0x10 before the start", Concat({TBytes{0x10}, HandFrame(0x0102, 0, {})})},
    };
    for (const auto& [name, block] : cases) {
        EXPECT_FALSE(DecodeFrame(block).Valid) << name;
    }
}

TEST(DecodeFrame, EscapeBeforeAnOrdinaryByteKeepsTheByte) {
    // Inside a frame, 10 41 stands for 41: the escape is dropped.
    TBytes wire = HandFrame(0x0104, 1, {0x41});
    const auto at = wire.end() - 5; // the data byte, before checksum and end code
    ASSERT_EQ(*at, 0x41);
    wire.insert(at, 0x10);
    const TDecodedFrame frame = DecodeFrame(wire);
    ASSERT_TRUE(frame.Valid);
    EXPECT_EQ(frame.Data, TBytes{0x41});
}

TEST(DecodeFrame, LastValidFrameWins) {
    const TBytes block =
        Concat({HandFrame(0x0110, 4, {0, 0, 5, 0}), TBytes{0x77},
                HandFrame(0x0104, 4, {0x78, 0x56, 0x34, 0x12}), HandFrame(0x0107, 0, {}, true)});
    const TDecodedFrame frame = DecodeFrame(block);
    ASSERT_TRUE(frame.Valid);
    EXPECT_EQ(frame.Command, 0x0104);
    EXPECT_EQ(frame.Data, (TBytes{0x78, 0x56, 0x34, 0x12}));
}

TEST(DecodeFrame, LengthLimitStopsTheScan) {
    const TBytes first = HandFrame(0x0110, 0, {});
    const TBytes huge = HandFrame(0x0104, FrameLengthLimit, {1, 2});
    const TBytes last = HandFrame(0x0107, 0, {});

    const TDecodedFrame stopped = DecodeFrame(Concat({first, huge, last}));
    ASSERT_TRUE(stopped.Valid);
    EXPECT_EQ(stopped.Command, 0x0110) << "the frame after the limit is never reached";

    EXPECT_FALSE(DecodeFrame(Concat({huge, last})).Valid);
    // One below the limit does not stop the scan.
    const TDecodedFrame goesOn =
        DecodeFrame(Concat({first, HandFrame(0x0104, FrameLengthLimit - 1, {1, 2}), last}));
    ASSERT_TRUE(goesOn.Valid);
    EXPECT_EQ(goesOn.Command, 0x0107);
}

TEST(DecodeFrame, LargestFrameFitsAndLargerContentIsDropped) {
    const TBytes largest(FrameLengthLimit - 1, 0x5A);
    const TDecodedFrame frame = DecodeFrame(HandFrame(0x0104, FrameLengthLimit - 1, largest));
    ASSERT_TRUE(frame.Valid);
    EXPECT_EQ(frame.Data, largest);

    // Far more content than any valid frame, behind a small length field: not a frame, no
    // write past the decoder's buffer, and the scan goes on to the next frame.
    const TBytes oversized = HandFrame(0x0104, 16, TBytes(40000, 0x5A));
    EXPECT_FALSE(DecodeFrame(oversized).Valid);
    const TDecodedFrame after = DecodeFrame(Concat({oversized, HandFrame(0x0107, 0, {})}));
    ASSERT_TRUE(after.Valid);
    EXPECT_EQ(after.Command, 0x0107);
}

TEST(EncodeFrame, ReplyHeaderBytes) {
    const TBytes data = {0x01, 0x00};
    const TBytes wire = EncodeFrame("10.0.0.7", "192.168.1.2", 0x0104, data);
    // No 0x10 in this payload, so wire offsets are payload offsets + 2.
    const TBytes expectedHeader = {10, 0, 0, 7, 192, 168, 1, 2, 0x04, 0x81, 0, 0, 2, 0, 0, 0};
    ASSERT_EQ(wire.size(), 2 + 16 + 2 + 2 + 2u);
    EXPECT_EQ(TBytes(wire.begin(), wire.begin() + 2), (TBytes{0x10, 0x02}));
    EXPECT_EQ(TBytes(wire.begin() + 2, wire.begin() + 18), expectedHeader);
    EXPECT_EQ(TBytes(wire.end() - 2, wire.end()), (TBytes{0x10, 0x03}));

    const TDecodedFrame frame = DecodeFrame(wire);
    ASSERT_TRUE(frame.Valid);
    EXPECT_EQ(frame.Command, 0x8104);
    EXPECT_EQ(frame.Address, "192.168.1.2");
    EXPECT_EQ(frame.Data, data);
}

TEST(EncodeFrame, RequestKeepsCommandAndParameter) {
    const TBytes wire = EncodeRequestFrame("127.0.0.1", "0.0.0.0", 0x0101, {}, 0x0203);
    const TDecodedFrame frame = DecodeFrame(wire);
    ASSERT_TRUE(frame.Valid);
    EXPECT_EQ(frame.Command, 0x0101);
    EXPECT_EQ(frame.Parameter, 0x0203);
    EXPECT_EQ(frame.Address, "0.0.0.0");
}

TEST(AddressToBytes, Cases) {
    using TAddress = std::array<std::uint8_t, 4>;
    const TAddress fallback = {127, 0, 0, 1};
    const std::vector<std::pair<std::string, TAddress>> cases = {
        {"10.1.2.3", {10, 1, 2, 3}},
        {"10.1.2", fallback},
        {"", fallback},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"127.000.000.001", {127, 0, 0, 1}},
        {"256.257.1.511", {0, 1, 1, 255}}, // low 8 bits
        {"1.2.3.4.5", {1, 2, 3, 4}},       // text after the fourth part is ignored
        {"1.2.3.4.", {1, 2, 3, 4}},
        {"1..3.4", fallback},
        {"1.2.3.x", fallback},
        {" 1.2.3.4", fallback},
        {"-1.2.3.4", fallback},
        {"99999999999.1.1.1", fallback}, // beyond 32 bits
        {"localhost", fallback},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(AddressToBytes(text), expected) << text;
    }
}

TEST(ReadStringField, Cases) {
    struct TCase {
        TBytes Data;
        std::size_t Position;
        std::optional<std::string> Text;
        std::size_t NewPosition;
    };
    const std::vector<TCase> cases = {
        {{0x02, 0x41, 0x00, 0x42, 0x00}, 0, "AB", 5},
        {{0x00}, 0, "", 1},
        {{0xFF, 0x00}, 1, "", 2},
        {{0x01, 0x28, 0x04}, 0, "\u0428", 3},                 // Cyrillic Ш
        {{0x02, 0x3D, 0xD8, 0x00, 0xDE}, 0, "\U0001F600", 5}, // surrogate pair
        {{0x01, 0x00, 0xD8}, 0, "\uFFFD", 3},                 // lone surrogate
        {{0x03, 0x41, 0x00}, 0, std::nullopt, 0},             // count runs past the data
        {{0x01, 0x41}, 0, std::nullopt, 0},                   // half a code unit
        {{0x00}, 1, std::nullopt, 0},                         // position at the end
        {{}, 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto field = ReadStringField(c.Data, c.Position);
        ASSERT_EQ(field.has_value(), c.Text.has_value());
        if (field) {
            EXPECT_EQ(field->Text, *c.Text);
            EXPECT_EQ(field->Position, c.NewPosition);
        }
    }
}

} // namespace
} // namespace vexa
