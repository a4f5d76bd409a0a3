// The frame layer of the exchanges: frame sizes on the wire, the byte-by-byte receiver's
// rules, its memory bound, and sending and receiving over a local socket pair.
#include "common/crc16.h"
#include "common/exchange_codec.h"
#include "common/package.h"
#include "tests/support/bytes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa {
namespace {

using test_support::TBytes;

// Collects what the receiver hands on.
struct TCollector {
    std::vector<TBytes> Frames;
    // Each span the receiver hands on is copied into Frames in arrival order, so a test compares
    // whole contents after Feed returns; the lambda captures this, so the collector must outlive
    // every call that uses the handler.
    TPackage::THandler Handler() {
        return [this](std::span<const std::uint8_t> c) { Frames.emplace_back(c.begin(), c.end()); };
    }
};

TBytes Content(std::uint16_t command, const TBytes& data) {
    return BuildContent(
        MakeHeader("127.0.0.1", "0.0.0.0", command, static_cast<std::uint32_t>(data.size())), data);
}

// A 16-byte header, two checksum bytes low first, and two bytes each for the start and end codes
// make 22 bytes.
TEST(BuildPackage, ViewerPingIs22Bytes) {
    const TBytes content = Content(0xFFFF, {});
    const TBytes expectedContent = {127, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(content, expectedContent);
    const TBytes wire = BuildPackage(content);
    // CRC16 of this header is 0xE471: no 0x10 to escape.
    const TBytes expectedWire = {0x10, 0x02, 127, 0, 0, 1, 0, 0,    0,    0,    0xFF,
                                 0xFF, 0,    0,   0, 0, 0, 0, 0x71, 0xE4, 0x10, 0x03};
    EXPECT_EQ(wire, expectedWire);
}

// 370 content bytes plus the two checksum bytes make 372; on the wire come four framing bytes
// more, plus one extra byte for each 0x10 in the content or the checksum.
TEST(BuildPackage, GatewayRowMessageIs372BytesBeforeEscaping) {
    TGateRowMessage message;
    message.Count = 2;
    message.Index = 1;
    message.Row.IDD = 0x12345678;
    const auto data = EncodeGateRowMessage(message);
    const TBytes content =
        BuildContent(MakeHeader("127.0.0.1", "192.168.5.5", 0x8101, GateRowMessageSize),
                     TBytes(data.begin(), data.end()));
    ASSERT_EQ(content.size(), 370u);
    const TBytes wire = BuildPackage(content);
    const std::uint16_t crc = CRC16(content);
    // Each 0x10 is doubled on the wire, so the count covers the content and both checksum bytes
    // separately.
    const auto escapes = std::count(content.begin(), content.end(), 0x10) + ((crc & 0xFF) == 0x10) +
                         ((crc >> 8) == 0x10);
    EXPECT_EQ(wire.size(), 4 + 372 + static_cast<std::size_t>(escapes));

    TCollector got;
    TPackage receiver;
    receiver.Feed(wire, got.Handler());
    ASSERT_EQ(got.Frames.size(), 1u);
    EXPECT_EQ(got.Frames[0], content);
}

TEST(BuildPackage, ChecksumLowByte0x10IsEscaped) {
    // Find a one-byte data value whose frame checksum has 0x10 as its low byte.
    TBytes content;
    // Up to 65536 two-byte data values are tried; a candidate is kept only if the checksum's low
    // byte is its sole 0x10, so exactly one doubled byte appears and the expected size is 2 +
    // content + 3 + 2.
    for (unsigned v = 0; v < 0x10000 && content.empty(); ++v) {
        const TBytes candidate =
            Content(0x0005, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
        const std::uint16_t crc = CRC16(candidate);
        if ((crc & 0xFF) == 0x10 && (crc >> 8) != 0x10 &&
            std::count(candidate.begin(), candidate.end(), std::uint8_t{0x10}) == 0) {
            content = candidate;
        }
    }
    ASSERT_FALSE(content.empty());
    const TBytes wire = BuildPackage(content);
    ASSERT_EQ(wire.size(), 2 + content.size() + 3 + 2);
    EXPECT_EQ(wire[2 + content.size()], 0x10);
    EXPECT_EQ(wire[3 + content.size()], 0x10);
    EXPECT_EQ(wire[4 + content.size()], CRC16(content) >> 8);

    TCollector got;
    TPackage receiver;
    receiver.Feed(wire, got.Handler());
    ASSERT_EQ(got.Frames.size(), 1u);
    EXPECT_EQ(got.Frames[0], content);
}

// Filling the same output buffer first with a 40-byte frame of 0x10 and then with a bare ping must
// leave only the ping's bytes, not the ping appended to or overlaid on the longer frame.
TEST(BuildPackage, ReusedBufferHoldsOnlyTheNewFrame) {
    const TBytes longer = Content(0x0005, TBytes(40, 0x10));
    const TBytes shorter = Content(0xFFFF, {});
    TBytes wire;
    BuildPackage(longer, wire);
    EXPECT_EQ(wire, BuildPackage(longer));
    BuildPackage(shorter, wire);
    EXPECT_EQ(wire, BuildPackage(shorter)) << "nothing of the earlier frame may be left";
}

// Start and end bytes inside the data, bare or behind 0x10, come out as data; after a complete
// frame both receiver flags are clear again.
TEST(TPackage, StartAndEndBytesInsideContentAreData) {
    const TBytes content = Content(0x0101, {0x02, 0x03, 0x10, 0x02, 0x10, 0x03, 0x00});
    const TBytes wire = BuildPackage(content);
    TCollector got;
    TPackage receiver;
    receiver.Feed(wire, got.Handler());
    ASSERT_EQ(got.Frames.size(), 1u);
    EXPECT_EQ(got.Frames[0], content);
    EXPECT_FALSE(receiver.StartOn);
    EXPECT_FALSE(receiver.FlagOn);
}

// Three frames follow noise that contains bare 03 and 02 bytes; feeding one byte, two, seven, 1024
// or the whole stream at a time must give the same three frames, so any state kept between feeds,
// an escape cut in half included, has to carry over.
TEST(TPackage, FramesSplitAcrossManyFeeds) {
    const TBytes a = Content(0x8101, TBytes(300, 0x10));
    const TBytes b = Content(0xFFFF, {});
    TBytes stream = {0x00, 0x03, 0x02}; // noise before the first start code
    for (const auto& c : {a, b, a}) {
        const TBytes wire = BuildPackage(c);
        stream.insert(stream.end(), wire.begin(), wire.end());
    }
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1024}, stream.size()}) {
        TCollector got;
        TPackage receiver;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - at);
            receiver.Feed(std::span<const std::uint8_t>(stream.data() + at, n), got.Handler());
        }
        ASSERT_EQ(got.Frames.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(got.Frames[0], a);
        EXPECT_EQ(got.Frames[1], b);
        EXPECT_EQ(got.Frames[2], a);
    }
}

// Each broken input is fed first and a good frame after it, in a fresh receiver; exactly one frame
// must arrive, so the receiver drops the broken one and picks up the next start code.
TEST(TPackage, BrokenFramesAreDroppedAndTheNextOneArrives) {
    const TBytes good = Content(0x8101, {1, 2, 3});
    const TBytes goodWire = BuildPackage(good);

    TBytes badEscape = goodWire;
    badEscape.insert(badEscape.begin() + 6, {0x10, 0x05}); // an escape other than 02/03/10
    TBytes badChecksum = goodWire;
    badChecksum[badChecksum.size() - 4] ^= 0x01;
    // 15 bytes between the codes fall short of the 16-byte header plus two checksum bytes.
    const TBytes tooShort = {0x10, 0x02, 1,  2,  3,  4,  5,  6,    7,   8,
                             9,    10,   11, 12, 13, 14, 15, 0x10, 0x03};
    const TBytes noEnd(goodWire.begin(), goodWire.end() - 2);

    const std::vector<std::pair<const char*, TBytes>> cases = {
        {"escape followed by another byte", badEscape},
        {"wrong checksum", badChecksum},
        {"shorter than 18 bytes", tooShort},
        {"no end code before the next start", noEnd},
    };
    for (const auto& [name, bad] : cases) {
        TCollector got;
        TPackage receiver;
        receiver.Feed(bad, got.Handler());
        receiver.Feed(goodWire, got.Handler());
        ASSERT_EQ(got.Frames.size(), 1u) << name;
        EXPECT_EQ(got.Frames[0], good) << name;
    }
}

// Here 10 41 is an escape error and the whole frame goes, leaving InputBuf empty.
TEST(TPackage, EscapeErrorDropsTheFrameEvenIfItEndsWell) {
    TBytes wire = BuildPackage(Content(0x8101, {1, 2, 3}));
    wire.insert(wire.begin() + 6, {0x10, 0x41});
    TCollector got;
    TPackage receiver;
    receiver.Feed(wire, got.Handler());
    EXPECT_TRUE(got.Frames.empty());
    EXPECT_TRUE(receiver.InputBuf.empty());
}

// A start code followed by endless 0x55 bytes must never grow InputBuf past MaxInputBuf, and the
// open frame is abandoned.
TEST(TPackage, AFrameThatNeverEndsIsBounded) {
    TCollector got;
    TPackage receiver;
    receiver.Feed(TBytes{0x10, 0x02}, got.Handler());
    const TBytes chunk(64 * 1024, 0x55);
    // Sending up to one chunk past MaxInputBuf makes sure the limit is crossed before the check
    // after the loop.
    for (std::size_t sent = 0; sent <= TPackage::MaxInputBuf + chunk.size(); sent += chunk.size()) {
        receiver.Feed(chunk, got.Handler());
        ASSERT_LE(receiver.InputBuf.size(), TPackage::MaxInputBuf);
    }
    EXPECT_FALSE(receiver.StartOn);
    // The largest frame a peer legitimately sends still fits, and the stream recovers.
    const TBytes big = Content(0x8106, TBytes(520002, 0x41));
    receiver.Feed(BuildPackage(big), got.Handler());
    ASSERT_EQ(got.Frames.size(), 1u);
    EXPECT_EQ(got.Frames[0], big);
}

// MakeHeader takes destination, source, command, length and parameter in that order; SplitContent
// refuses fewer than 16 bytes and returns the header fields and everything after them as data.
TEST(SplitContent, HeaderFieldsAndData) {
    const TBytes content =
        BuildContent(MakeHeader("10.1.2.3", "4.5.6.7", 0x8005, 3, 9), TBytes{7, 8});
    const auto view = SplitContent(content);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->Header.Destination, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
    EXPECT_EQ(view->Header.Source, (std::array<std::uint8_t, 4>{4, 5, 6, 7}));
    EXPECT_EQ(view->Header.Command, 0x8005);
    EXPECT_EQ(view->Header.Parameter, 9);
    EXPECT_EQ(view->Header.Length, 3u); // as written, not checked against the data
    EXPECT_EQ(TBytes(view->Data.begin(), view->Data.end()), (TBytes{7, 8}));
    EXPECT_FALSE(SplitContent(TBytes(15, 0)).has_value());
}

// A local stream socket pair: the tests send on Fds[0] and receive on Fds[1]. A test that closes a
// side sets it to -1, so TearDown closes each descriptor at most once.
class SocketPair : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, Fds), 0); }
    void TearDown() override {
        for (int& fd : Fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Non-blocking with small buffers, so that a large frame is certain to go out in parts.
    void MakeNonBlockingSmall() {
        // Only the sending side is made non-blocking; the receiving side keeps blocking mode.
        ASSERT_EQ(::fcntl(Fds[0], F_SETFL, ::fcntl(Fds[0], F_GETFL) | O_NONBLOCK), 0);
        const int size = 8192;
        ASSERT_EQ(::setsockopt(Fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        ASSERT_EQ(::setsockopt(Fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    }
    int Fds[2] = {-1, -1};
};

// Both frames arrive in one read; the next read finds nothing and reports WouldBlock even though
// Fds[1] stays in blocking mode, and once the peer is closed it reports Closed.
TEST_F(SocketPair, SendAndReceiveFrames) {
    const TBytes a = Content(0x0101, {0x10, 0x02, 0x03});
    const TBytes b = Content(0xFFFF, {});
    ASSERT_TRUE(SendPackage(Fds[0], a));
    ASSERT_TRUE(SendPackage(Fds[0], b));

    TCollector got;
    TPackage receiver;
    EXPECT_EQ(ReceivePackage(Fds[1], receiver, got.Handler()), TReceiveResult::Ok);
    ASSERT_EQ(got.Frames.size(), 2u);
    EXPECT_EQ(got.Frames[0], a);
    EXPECT_EQ(got.Frames[1], b);

    EXPECT_EQ(ReceivePackage(Fds[1], receiver, got.Handler()), TReceiveResult::WouldBlock);
    ::close(Fds[0]);
    Fds[0] = -1;
    EXPECT_EQ(ReceivePackage(Fds[1], receiver, got.Handler()), TReceiveResult::Closed);
}

// The frame is more than 3000 bytes on the wire, so a single call cannot deliver it if each read
// takes at most 1024; the loop stops after 100 calls so a stalled receive cannot hang the test.
TEST_F(SocketPair, ReceiveReadsAtMost1024BytesPerCall) {
    const TBytes big = Content(0x8101, TBytes(3000, 0x41));
    ASSERT_TRUE(SendPackage(Fds[0], big));
    TCollector got;
    TPackage receiver;
    int calls = 0;
    while (got.Frames.empty() && calls < 100) {
        ASSERT_EQ(ReceivePackage(Fds[1], receiver, got.Handler()), TReceiveResult::Ok);
        ++calls;
    }
    // 3000 data bytes and the framing need at least three reads of 1024.
    EXPECT_GE(calls, 3);
    ASSERT_EQ(got.Frames.size(), 1u);
    EXPECT_EQ(got.Frames[0], big);
}

TEST_F(SocketPair, SendToAClosedPeerFailsWithoutSignal) {
    ::close(Fds[1]);
    Fds[1] = -1;
    // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test program.
    EXPECT_FALSE(SendPackage(Fds[0], Content(0xFFFF, {})));
}

// Four megabytes cannot fit into 8 KiB buffers with no reader, so with a small third argument
// SendPackage must report false rather than count the bytes that did go out.
TEST_F(SocketPair, PartialSendOnAFullSocketIsNotSuccess) {
    MakeNonBlockingSmall();
    // Nobody reads: a frame larger than the socket buffers cannot go out completely.
    const TBytes big = Content(0x8106, TBytes(4u << 20, 0x41));
    EXPECT_FALSE(SendPackage(Fds[0], big, 50));
}

TEST_F(SocketPair, PartialSendCompletesWhileThePeerReads) {
    MakeNonBlockingSmall();
    // Half a megabyte of 0x10 doubles on the wire: far beyond the socket buffers, within
    // what the receiver accepts.
    const TBytes big = Content(0x8106, TBytes(512u << 10, 0x10));
    std::atomic<bool> done{false};
    TCollector got;
    // The reader polls, sleeping a millisecond after each WouldBlock, until the frame arrives or
    // 20 seconds pass; the join below comes before the main thread reads got or done.
    std::thread reader([&] {
        TPackage receiver;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.Frames.empty() && std::chrono::steady_clock::now() < deadline) {
            if (ReceivePackage(Fds[1], receiver, got.Handler()) == TReceiveResult::WouldBlock) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        done = true;
    });
    // The send must keep going through the partial writes while the reader drains the other end.
    const bool sent = SendPackage(Fds[0], big, 20000);
    reader.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(done);
    ASSERT_EQ(got.Frames.size(), 1u);
    EXPECT_EQ(got.Frames[0], big);
}

} // namespace
} // namespace vexa
