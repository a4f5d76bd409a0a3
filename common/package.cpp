// Frame building, sending and the stream receiver of the information exchanges.
#include "common/package.h"

#include "common/byte_reader.h"
#include "common/crc16.h"
#include "common/frame_codec.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace vexa {
namespace {

// The exchange frame header is little-endian, unlike the '$'/'&' packets.
void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// Byte stuffing doubles a data 0x10, so the receiver never takes it for the start of a control
// pair. For example, 0x10 0x41 is sent as 0x10 0x10 0x41.
void PutStuffed(std::vector<std::uint8_t>& out, std::uint8_t b) {
    out.push_back(b);
    if (b == FrameDle) {
        out.push_back(FrameDle);
    }
}

} // namespace

TExchangeHeader MakeHeader(std::string_view destinationText, std::string_view sourceText,
                           std::uint16_t command, std::uint32_t length, std::uint16_t parameter) {
    TExchangeHeader header;
    header.Destination = AddressToBytes(destinationText);
    header.Source = AddressToBytes(sourceText);
    header.Command = command;
    header.Parameter = parameter;
    header.Length = length;
    return header;
}

// The header is destination (4), source (4), command, parameter and length, all little-endian. The
// length is written as given and is never compared with data.size().
std::vector<std::uint8_t> BuildContent(const TExchangeHeader& header,
                                       std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> content;
    content.reserve(FrameHeaderSize + data.size());
    content.insert(content.end(), header.Destination.begin(), header.Destination.end());
    content.insert(content.end(), header.Source.begin(), header.Source.end());
    PutLe16(content, header.Command);
    PutLe16(content, header.Parameter);
    PutLe32(content, header.Length);
    content.insert(content.end(), data.begin(), data.end());
    return content;
}

// Every header field is read before anything is copied, so input shorter than the header is
// refused first. Data is whatever follows the header and is not compared with Length.
std::optional<TContentView> SplitContent(std::span<const std::uint8_t> content) {
    TByteReader reader(content);
    const auto destination = reader.ReadBytes(4);
    const auto source = reader.ReadBytes(4);
    TContentView view;
    view.Header.Command = reader.ReadLe<std::uint16_t>();
    view.Header.Parameter = reader.ReadLe<std::uint16_t>();
    view.Header.Length = reader.ReadLe<std::uint32_t>();
    if (!reader.Ok()) {
        return std::nullopt; // shorter than a header
    }
    std::copy(destination.begin(), destination.end(), view.Header.Destination.begin());
    std::copy(source.begin(), source.end(), view.Header.Source.begin());
    view.Data = reader.Rest();
    return view;
}

std::vector<std::uint8_t> BuildPackage(std::span<const std::uint8_t> content) {
    std::vector<std::uint8_t> wire;
    BuildPackage(content, wire);
    return wire;
}

// The CRC is taken over the unstuffed content and sent low byte first. Its bytes are stuffed too,
// since either may be 0x10. The wire form is DLE STX, the stuffed content and CRC, then DLE ETX.
void BuildPackage(std::span<const std::uint8_t> content, std::vector<std::uint8_t>& wire) {
    const std::uint16_t crc = CRC16(content);
    wire.clear();
    // Room for the usual case; a content full of 0x10 grows the vector once or twice.
    wire.reserve(content.size() + content.size() / 16 + 8);
    wire.push_back(FrameDle);
    wire.push_back(FrameStx);
    for (const std::uint8_t b : content) {
        PutStuffed(wire, b);
    }
    PutStuffed(wire, static_cast<std::uint8_t>(crc & 0xFF));
    PutStuffed(wire, static_cast<std::uint8_t>(crc >> 8));
    wire.push_back(FrameDle);
    wire.push_back(FrameEtx);
}

// Drops any partial frame and returns the receiver to waiting for a start pair.
void TPackage::Reset() {
    InputBuf.clear();
    FlagOn = false;
    StartOn = false;
}

void TPackage::AppendData(std::uint8_t b) {
    // Bytes that arrive outside a frame are discarded.
    if (!StartOn) {
        InputBuf.clear();
        return;
    }
    if (InputBuf.size() >= MaxInputBuf) {
        // A frame that never ends: drop it and wait for the next start code rather than
        // let one peer take unbounded memory.
        InputBuf.clear();
        InputBuf.shrink_to_fit();
        StartOn = false;
        return;
    }
    InputBuf.push_back(b);
}

void TPackage::Feed(std::uint8_t b, const THandler& handler) {
    // FlagOn means the previous byte was an unpaired 0x10. The pairs decode as follows: 0x10 0x10
    // is a data 0x10, DLE STX starts a new frame and discards any partial one, DLE ETX ends and
    // checks the frame, and any other pair aborts the frame.
    if (b == FrameDle) {
        if (FlagOn) {
            AppendData(FrameDle); // escaped data byte (outside a frame it clears InputBuf)
            FlagOn = false;
        } else {
            FlagOn = true;
        }
        return;
    }
    if (FlagOn) {
        FlagOn = false;
        if (b == FrameStx) {
            InputBuf.clear();
            StartOn = true;
        } else if (b == FrameEtx) {
            StartOn = false;
            const std::size_t n = InputBuf.size();
            // A frame shorter than a header plus checksum is dropped without notice. The checksum
            // is the last two buffered bytes, low byte first, matching BuildPackage.
            if (n >= FrameHeaderSize + FrameChecksumSize) {
                const TByteReader frame(InputBuf);
                const auto content = frame.BytesAt(0, n - FrameChecksumSize);
                const auto checksum = frame.LeAt<std::uint16_t>(n - FrameChecksumSize);
                // The handler gets a span into InputBuf, which is cleared right after, so it must
                // copy anything it keeps. With an empty handler, the frame is checked and then
                // dropped.
                if (content && checksum && CRC16(*content) == *checksum && handler) {
                    handler(*content);
                }
            }
            InputBuf.clear();
        } else {
            // Any other escape is a protocol error: the frame is lost, wait for a start.
            InputBuf.clear();
            StartOn = false;
        }
        return;
    }
    AppendData(b); // 0x02 and 0x03 not after an unpaired 0x10 are data
}

void TPackage::Feed(std::span<const std::uint8_t> bytes, const THandler& handler) {
    for (const std::uint8_t b : bytes) {
        Feed(b, handler);
    }
}

bool SendPackage(int socket, std::span<const std::uint8_t> content, int timeoutMs) {
    const std::vector<std::uint8_t> wire = BuildPackage(content);
    // The deadline covers the whole frame, not each send. MSG_NOSIGNAL makes a closed peer return
    // an error instead of raising SIGPIPE.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t sent = 0;
    while (sent < wire.size()) {
        const ssize_t n = ::send(socket, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A send that returns 0, EAGAIN or EWOULDBLOCK falls through and waits for room.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        // The socket buffer is full: wait until it drains, within the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return false;
        }
        pollfd pfd{socket, POLLOUT, 0};
        // A timeout or an EINTR just loops back to send again, and the deadline check then ends
        // the wait.
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0 && (pfd.revents & (POLLERR | POLLNVAL)) != 0) {
            return false;
        }
    }
    return true;
}

// Makes one non-blocking read of at most 1024 bytes, so the caller calls again to drain the
// socket. A frame split across reads completes later, because its state lives in `package`.
TReceiveResult ReceivePackage(int socket, TPackage& package, const TPackage::THandler& handler) {
    std::array<std::uint8_t, 1024> buffer{};
    ssize_t n = 0;
    do {
        n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A return of 0 from recv is an orderly shutdown by the peer.
    if (n == 0) {
        return TReceiveResult::Closed;
    }
    if (n < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? TReceiveResult::WouldBlock
                                                         : TReceiveResult::Error;
    }
    package.Feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                 handler);
    return TReceiveResult::Ok;
}

} // namespace vexa
