// Bookkeeping of the messages the broker has not acknowledged yet.
#include "plugins/pubrelay/publish_queue.h"

#include <algorithm>

namespace vexa::pubrelay {

// Status messages ignore the byte limit and may pass the message limit by StatusReserve; with
// Messages = 100000 and Count = 100000, data is dropped but status still fits until Count reaches
// 100016.
bool TPublishQueue::Add(TMessageKind kind, std::string number, std::vector<std::uint8_t> payload) {
    const bool fits = kind == TMessageKind::Status
                          ? Count < Limits.Messages + StatusReserve
                          : Count < Limits.Messages && Bytes + payload.size() <= Limits.Bytes;
    if (!fits) {
        ++DroppedCount;
        return false;
    }
    TOutMessage message;
    message.Kind = kind;
    message.Number = std::move(number);
    message.Payload = std::move(payload);
    message.Sequence = NextSequence++;
    Bytes += message.Payload.size();
    ++Count;
    Messages.push_back(std::move(message));
    return true;
}

// Returns Messages[HandedPrefix], so handing follows queue order; the window is counted by
// Unacknowledged, not by how many messages are stored.
TOutMessage* TPublishQueue::NextToHand() {
    if (!Online || WaitForOld || Unacknowledged >= Limits.Window ||
        HandedPrefix >= Messages.size()) {
        return nullptr;
    }
    return &Messages[HandedPrefix];
}

void TPublishQueue::Handed(TOutMessage& message, int mid) {
    message.Handed = true;
    message.Mid = mid;
    ++HandedPrefix;
    ++Unacknowledged;
    // An acknowledgement recorded by Acknowledged before this mid was known completes the message
    // here instead of waiting in ByMid.
    if (EarlyAcknowledgements.erase(mid) != 0) {
        Complete(message, true);
        return;
    }
    ByMid[mid] = &message;
}

void TPublishQueue::Refused(TOutMessage& message) {
    // Treated as handed and acknowledged at once, so that the order of the rest holds.
    message.Handed = true;
    ++HandedPrefix;
    ++Unacknowledged;
    ++DroppedCount;
    Complete(message, false);
}

// An unknown mid is kept as early, for Handed to match later.
void TPublishQueue::Acknowledged(int mid) {
    const auto it = ByMid.find(mid);
    if (it == ByMid.end()) {
        EarlyAcknowledgements.insert(mid);
        return;
    }
    TOutMessage& message = *it->second;
    ByMid.erase(it);
    Complete(message, true);
}

void TPublishQueue::Complete(TOutMessage& message, bool delivered) {
    // The flag makes completion happen once, so Count, Bytes and Unacknowledged are each lowered
    // once per message.
    if (message.Acknowledged) {
        return;
    }
    message.Acknowledged = true;
    DeliveredCount += delivered ? 1 : 0;
    --Unacknowledged;
    --Count;
    Bytes -= message.Payload.size();
    if (Unacknowledged == 0) {
        WaitForOld = false;
    }
    PopAcknowledged();
}

void TPublishQueue::PopAcknowledged() {
    // Only the acknowledged run at the front is removed; all of it was handed, so HandedPrefix
    // drops by one each time.
    while (!Messages.empty() && Messages.front().Acknowledged) {
        Messages.pop_front();
        --HandedPrefix;
    }
}

void TPublishQueue::Connected() {
    Online = true;
    // Unacknowledged messages from before hold back new handing until they complete.
    WaitForOld = Unacknowledged != 0;
}

void TPublishQueue::Disconnected() {
    Online = false;
}

void TPublishQueue::Reset() {
    // Count and Bytes stay as they are: acknowledged messages were already subtracted in Complete.
    std::erase_if(Messages, [](const TOutMessage& m) { return m.Acknowledged; });
    for (TOutMessage& message : Messages) {
        message.Handed = false;
        message.Mid = 0;
    }
    HandedPrefix = 0;
    Unacknowledged = 0;
    WaitForOld = false;
    Online = false;
    ByMid.clear();
    EarlyAcknowledgements.clear();
}

} // namespace vexa::pubrelay
