// The publisher's queue without a broker: what it keeps and drops, the order in which it
// hands messages to the client across reconnections and client replacements, and the
// topics it publishes under.
#include "plugins/pubrelay/publish_queue.h"
#include "plugins/pubrelay/publisher.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vexa::pubrelay {
namespace {

// Copies the characters of `text` as payload bytes, with no terminating zero, so sizes match the
// string length exactly.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string Text(const TOutMessage& message) {
    return {message.Payload.begin(), message.Payload.end()};
}

// Hands everything it may, with consecutive packet identifiers from `firstMid`; returns
// what it handed.
std::vector<std::string> HandAll(TPublishQueue& queue, int& mid) {
    // Keeps asking while the queue offers a message; it stops once the window is full, the queue
    // is not connected, or nothing is left. `mid` ends one past the last identifier used.
    std::vector<std::string> handed;
    while (TOutMessage* next = queue.NextToHand()) {
        handed.push_back(Text(*next));
        queue.Handed(*next, mid++);
    }
    return handed;
}

TEST(PublishQueue, KeepsWhatFitsAndCountsTheRest) {
    // Limits as used across these tests: 3 messages, 1000 bytes and a window of 64. Of the five
    // data messages "a"–"c" fit and "d", "e" are dropped.
    TPublishQueue queue({3, 1000, 64});
    for (const char* text : {"a", "b", "c", "d", "e"}) {
        queue.Add(TMessageKind::Data, "1", Bytes(text));
    }
    EXPECT_EQ(queue.Pending(), 3u);
    EXPECT_EQ(queue.Dropped(), 2u);
    // Status messages still get in, up to the reserve.
    for (std::size_t i = 0; i < TPublishQueue::StatusReserve + 2; ++i) {
        // StatusReserve of these fit beyond the data limit and the extra two are dropped, so
        // Dropped goes from 2 to 4.
        queue.Add(TMessageKind::Status, {}, Bytes("On-Line"));
    }
    EXPECT_EQ(queue.Pending(), 3u + TPublishQueue::StatusReserve);
    EXPECT_EQ(queue.Dropped(), 4u);
    EXPECT_FALSE(queue.HasRoomForStatus());

    // Acknowledged messages make room again, and only then.
    queue.Connected();
    int mid = 1;
    const auto handed = HandAll(queue, mid);
    // Every kept message is handed, since the window of 64 does not stop any of them.
    ASSERT_EQ(handed.size(), queue.Pending());
    EXPECT_EQ((std::vector<std::string>(handed.begin(), handed.begin() + 3)),
              (std::vector<std::string>{"a", "b", "c"}));
    // Handed but unacknowledged messages still fill the queue, so "f" is refused.
    EXPECT_FALSE(queue.Add(TMessageKind::Data, "1", Bytes("f")));
    // Acknowledges each identifier HandAll used, from 1 up to `mid` - 1.
    for (int m = 1; m < mid; ++m) {
        queue.Acknowledged(m);
    }
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_EQ(queue.PendingBytes(), 0u);
    EXPECT_TRUE(queue.Add(TMessageKind::Data, "1", Bytes("g")));
}

TEST(PublishQueue, LimitsTheBytesOfData) {
    // Byte limit 10: "123456" takes 6; "12345" would make 11 and is dropped; "1234" makes exactly
    // 10 and fits, so the limit is inclusive.
    TPublishQueue queue({100, 10, 64});
    EXPECT_TRUE(queue.Add(TMessageKind::Data, "1", Bytes("123456")));
    EXPECT_FALSE(queue.Add(TMessageKind::Data, "1", Bytes("12345")));
    EXPECT_TRUE(queue.Add(TMessageKind::Data, "1", Bytes("1234")));
    EXPECT_EQ(queue.PendingBytes(), 10u);
    EXPECT_EQ(queue.Dropped(), 1u);
}

TEST(PublishQueue, HandsInOrderWithinTheWindowOnlyWhileConnected) {
    TPublishQueue queue({100, 1000, 2});
    for (const char* text : {"a", "b", "c", "d"}) {
        queue.Add(TMessageKind::Data, "1", Bytes(text));
    }
    // Nothing is handed before Connected, even with messages waiting.
    EXPECT_EQ(queue.NextToHand(), nullptr);
    queue.Connected();
    int mid = 10;
    // Window 2: "a" gets 10 and "b" gets 11, then the window is full.
    EXPECT_EQ(HandAll(queue, mid), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(queue.InFlight(), 2u);
    // Out of order: the later one frees the window slot, the earlier one stays kept.
    queue.Acknowledged(11);
    // The freed slot lets "c" go with 12; "a" (10) is still unacknowledged.
    EXPECT_EQ(HandAll(queue, mid), (std::vector<std::string>{"c"}));
    queue.Acknowledged(10);
    queue.Acknowledged(12);
    EXPECT_EQ(HandAll(queue, mid), (std::vector<std::string>{"d"}));
    queue.Acknowledged(13);
    EXPECT_EQ(queue.Pending(), 0u);
}

TEST(PublishQueue, AfterAReconnectNewMessagesWaitUntilTheResentOnesAreAcknowledged) {
    TPublishQueue queue({100, 1000, 64});
    queue.Add(TMessageKind::Data, "1", Bytes("a"));
    queue.Connected();
    int mid = 1;
    EXPECT_EQ(HandAll(queue, mid), (std::vector<std::string>{"a"}));
    queue.Disconnected();
    queue.Add(TMessageKind::Data, "1", Bytes("b"));
    EXPECT_EQ(queue.NextToHand(), nullptr);
    // The library sends "a" again itself; "b" must not overtake it.
    queue.Connected();
    // "a" (identifier 1) was handed before the drop and is still unacknowledged, so the queue
    // hands nothing new until 1 is acknowledged.
    EXPECT_EQ(queue.NextToHand(), nullptr);
    queue.Acknowledged(1);
    EXPECT_EQ(HandAll(queue, mid), (std::vector<std::string>{"b"}));
}

TEST(PublishQueue, AnAcknowledgementBeforeTheHandOverIsNotLost) {
    TPublishQueue queue({100, 1000, 64});
    queue.Add(TMessageKind::Data, "1", Bytes("a"));
    queue.Connected();
    TOutMessage* next = queue.NextToHand();
    ASSERT_NE(next, nullptr);
    // The acknowledgement comes before Handed tells the queue the identifier; the queue must
    // remember 7 so the hand-over completes the delivery.
    queue.Acknowledged(7); // the network thread was faster than the dispatcher
    queue.Handed(*next, 7);
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_EQ(queue.InFlight(), 0u);
    EXPECT_EQ(queue.Delivered(), 1u);
}

TEST(PublishQueue, ANewClientGetsEveryUnacknowledgedMessageAgainInOrder) {
    TPublishQueue queue({100, 1000, 64});
    for (const char* text : {"a", "b", "c", "d"}) {
        queue.Add(TMessageKind::Data, "1", Bytes(text));
    }
    queue.Connected();
    int mid = 1;
    HandAll(queue, mid);
    queue.Acknowledged(2); // "b" arrived; the others went with the old client
    // "a", "c" and "d" (identifiers 1, 3, 4) stay pending, but Reset makes them unhanded; nothing
    // is handed again until the next Connected.
    queue.Reset();
    EXPECT_EQ(queue.NextToHand(), nullptr);
    queue.Connected();
    // They go out again in their original order with fresh identifiers 5, 6, 7, and stay pending
    // until acknowledged.
    EXPECT_EQ(HandAll(queue, mid), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(queue.Pending(), 3u);
}

TEST(PublishQueue, ARefusedMessageIsCountedAndDoesNotHoldUpTheRest) {
    TPublishQueue queue({100, 1000, 64});
    queue.Add(TMessageKind::Data, "1", Bytes("a"));
    queue.Add(TMessageKind::Data, "1", Bytes("b"));
    queue.Connected();
    // The refused "a" is removed and counted as dropped; "b" is then first and gets identifier 1.
    queue.Refused(*queue.NextToHand());
    EXPECT_EQ(queue.Dropped(), 1u);
    int mid = 1;
    EXPECT_EQ(HandAll(queue, mid), (std::vector<std::string>{"b"}));
    queue.Acknowledged(1);
    EXPECT_EQ(queue.Pending(), 0u);
    // Only "b" reached the broker.
    EXPECT_EQ(queue.Delivered(), 1u);
}

TEST(PubrelayTopics, NumbersAndClientIdentifiers) {
    const struct {
        std::u16string Digits;
        const char* Expected; // null: refused
    } numbers[] = {
        {u"0000000012345678", "12345678"},
        {u"00000000ABCDEF01", "ABCDEF01"},
        {u"00000000abcdef01", "ABCDEF01"},
        {u"0000000100000002", "0000000100000002"},
        {u"12345678", nullptr},
        {u"000000001234567G", nullptr},
        {u"", nullptr},
        {u"00000000123456789", nullptr},
    };
    for (const auto& c : numbers) {
        const auto text = GatewayNumberText(c.Digits);
        if (c.Expected) {
            ASSERT_TRUE(text);
            EXPECT_EQ(*text, c.Expected);
        } else {
            EXPECT_FALSE(text);
        }
    }
    EXPECT_EQ(GatewayTopic("VexaServer", "12345678"), "vexa/VexaServer/gateway/12345678/data");
    EXPECT_EQ(StatusTopic("VexaServer"), "vexa/VexaServer/status");
    // '/', '+' and '#' in the server name each become '_', and an empty name becomes "_".
    EXPECT_EQ(GatewayTopic("a/b+c#", "1"), "vexa/a_b_c_/gateway/1/data");
    EXPECT_EQ(StatusTopic(""), "vexa/_/status");
}

} // namespace
} // namespace vexa::pubrelay
