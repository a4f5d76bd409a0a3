// The frame layer of the information exchanges: building and sending a frame from its
// content (header + data), and the byte-by-byte receiver that finds checked frames in a
// stream. The receiver never grows without bound and never hands on an unchecked frame.
#pragma once

#include "common/command_codes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexa {

inline constexpr std::uint8_t FrameDle = 0x10;
inline constexpr std::uint8_t FrameStx = 0x02;
inline constexpr std::uint8_t FrameEtx = 0x03;
inline constexpr std::size_t FrameHeaderSize = 16;
inline constexpr std::size_t FrameChecksumSize = 2;

// The 16-byte header at the start of every frame content.
struct TExchangeHeader {
    std::array<std::uint8_t, 4> Destination{};
    std::array<std::uint8_t, 4> Source{};
    std::uint16_t Command = 0;
    std::uint16_t Parameter = 0;
    // Written as given: the reporter's messages carry the data length plus 1.
    std::uint32_t Length = 0;
};

// A header from address texts (AddressToBytes rules: unreadable text gives 127.0.0.1).
TExchangeHeader MakeHeader(std::string_view destinationText, std::string_view sourceText,
                           std::uint16_t command, std::uint32_t length,
                           std::uint16_t parameter = 0);

// Header bytes followed by the data: the content that BuildPackage frames.
std::vector<std::uint8_t> BuildContent(const TExchangeHeader& header,
                                       std::span<const std::uint8_t> data);

struct TContentView {
    TExchangeHeader Header;
    // Every byte after the header. The length field is not checked against it: the
    // exchange peers do not rely on it; handlers check what they need.
    std::span<const std::uint8_t> Data;
};

// Splits a received content into header and data. Nothing when it is shorter than a header.
// The returned span points into `content`.
std::optional<TContentView> SplitContent(std::span<const std::uint8_t> content);

// Wire bytes of a frame: 10 02, the content and its CRC16 (low byte first) with every 0x10
// doubled, 10 03.
std::vector<std::uint8_t> BuildPackage(std::span<const std::uint8_t> content);
// The same into a caller's buffer (replacing what it held), so that a sender of many frames
// reuses one buffer instead of allocating a frame each time.
void BuildPackage(std::span<const std::uint8_t> content, std::vector<std::uint8_t>& wire);

// Receive state of one stream: InputBuf holds the unescaped bytes of the frame being read,
// FlagOn an unpaired 0x10, StartOn a frame that has started and not ended.
class TPackage {
  public:
    // Called with each complete frame whose checksum is right: header and data without the
    // checksum. The span is valid only during the call; the handler must not feed this
    // receiver again from inside the call.
    using THandler = std::function<void(std::span<const std::uint8_t> content)>;

    // A frame whose content grows past this is dropped and the receiver waits for the next
    // start code. The largest frame any peer sends is 512001 bytes on the wire, so only a
    // broken or hostile peer reaches it.
    static constexpr std::size_t MaxInputBuf = 1u << 20;

    void Feed(std::uint8_t b, const THandler& handler);
    void Feed(std::span<const std::uint8_t> bytes, const THandler& handler);
    void Reset();

    std::vector<std::uint8_t> InputBuf;
    bool FlagOn = false;
    bool StartOn = false;

  private:
    void AppendData(std::uint8_t b);
};

// Frames the content and sends it. The first attempt is one send(2) with MSG_NOSIGNAL, as
// peers expect a frame in one piece. When a non-blocking socket takes only part of it, the
// rest is sent as the socket becomes writable, for at most timeoutMs milliseconds in all:
// a frame cut in the middle would corrupt the stream, so only a completely sent frame
// counts. Returns false on a send error or when the time ran out (the peer then holds a
// partial frame, and callers close the connection). May wait: never call it under a lock
// that other threads need.
bool SendPackage(int socket, std::span<const std::uint8_t> content, int timeoutMs = 5000);

enum class TReceiveResult {
    Ok,         // bytes were read and fed to the receiver
    Closed,     // the peer closed the connection (recv returned 0)
    Error,      // recv failed; errno tells why (IsConnectionGone decides what it means)
    WouldBlock, // nothing to read right now
};

// Reads what the socket has, at most 1024 bytes, without waiting, and feeds it to the
// receiver; complete frames go to the handler before this returns.
TReceiveResult ReceivePackage(int socket, TPackage& package, const TPackage::THandler& handler);

} // namespace vexa
