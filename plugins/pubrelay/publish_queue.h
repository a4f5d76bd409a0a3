// The publisher's bounded memory of messages the broker has not yet acknowledged, in the
// order they were published. Not thread-safe: its owner holds one lock around every call.
// It decides what may be handed to the MQTT client library next, so that the broker sees
// the messages in order across reconnections, and it counts what it had no room for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vexa::pubrelay {

enum class TMessageKind { Data, Status };

struct TOutMessage {
    TMessageKind Kind = TMessageKind::Data;
    std::string Number; // the gateway's number text (data messages)
    std::vector<std::uint8_t> Payload;
    std::uint64_t Sequence = 0;
    bool Handed = false;
    bool Acknowledged = false;
    int Mid = 0;
};

struct TQueueLimits {
    std::size_t Messages = 100000;
    std::size_t Bytes = 64u << 20;
    // Unacknowledged messages handed to the client library at once.
    std::size_t Window = 64;
};

class TPublishQueue {
  public:
    // Status messages are few (a connect, a ping a minute, a drop report) and must still get
    // through when data fills the queue: they may exceed the data limit by this many.
    static constexpr std::size_t StatusReserve = 16;

    explicit TPublishQueue(TQueueLimits limits = {}) : Limits(limits) {}

    // Takes the message, or counts it in Dropped() when it would exceed the limits.
    bool Add(TMessageKind kind, std::string number, std::vector<std::uint8_t> payload);

    // The oldest message not yet handed to the client, when the client is connected, the
    // window has room and no message of a previous connection still waits for its
    // acknowledgement (the library sends those again first). Null otherwise. The pointer
    // stays valid until Reset or until the message is acknowledged.
    TOutMessage* NextToHand();
    // The client took the message under this packet identifier. An acknowledgement that
    // arrived before this call completes it at once.
    void Handed(TOutMessage& message, int mid);
    // The client refused the message (it will never be sent): counted in Dropped().
    void Refused(TOutMessage& message);
    void Acknowledged(int mid);
    // A message that never reached the queue (an unusable gateway number): counted too.
    void CountDropped() { ++DroppedCount; }
    bool HasRoomForStatus() const { return Count < Limits.Messages + StatusReserve; }

    void Connected();
    void Disconnected();
    // A new client replaces the old one, whose copies are gone: every unacknowledged message
    // is to be handed again, in order.
    void Reset();
    void SetLimits(TQueueLimits limits) { Limits = limits; }

    bool IsConnected() const { return Online; }
    // Messages kept (handed or not) until acknowledged, and their payload bytes.
    std::size_t Pending() const { return Count; }
    std::size_t PendingBytes() const { return Bytes; }
    std::size_t InFlight() const { return Unacknowledged; }
    std::uint64_t Dropped() const { return DroppedCount; }
    // Messages the broker acknowledged (a refused one is not among them).
    std::uint64_t Delivered() const { return DeliveredCount; }

  private:
    void Complete(TOutMessage& message, bool delivered);
    void PopAcknowledged();

    TQueueLimits Limits;
    std::deque<TOutMessage> Messages;
    // Messages[0, HandedPrefix) have been handed: handing goes strictly in order.
    std::size_t HandedPrefix = 0;
    std::size_t Count = 0;
    std::size_t Bytes = 0;
    std::size_t Unacknowledged = 0;
    std::uint64_t NextSequence = 1;
    std::uint64_t DroppedCount = 0;
    std::uint64_t DeliveredCount = 0;
    bool Online = false;
    bool WaitForOld = false;
    std::unordered_map<int, TOutMessage*> ByMid;
    std::unordered_set<int> EarlyAcknowledgements;
};

} // namespace vexa::pubrelay
