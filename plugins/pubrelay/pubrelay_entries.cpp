// The exported C entries of Pubrelay.so. Each one is a thin guard around the publisher: no
// exception crosses the boundary, and Publish does nothing but add to the queue.
#include "plugins/pubrelay/publisher.h"
#include "server/plugins/vexa_plugin_abi.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#define PUBRELAY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vexa::pubrelay::TPublisher;

// Built at the first call; its destructor (at unload) stops whatever Disconnect did not.
TPublisher& Publisher() {
    static TPublisher publisher;
    return publisher;
}

std::u16string_view View(const TVexaChar16* text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

} // namespace

PUBRELAY_EXPORT int32_t Connect(const TVexaChar16* config) {
    try {
        // The text holds the password: it is never written to the log.
        const auto parsed =
            vexa::pubrelay::ParsePubrelayConfig(vexa::pubrelay::Utf16ToUtf8(config));
        if (!parsed.Config) {
            std::fprintf(stderr, "Pubrelay: the configuration text is refused: %s\n",
                         parsed.Error.c_str());
            return 0;
        }
        return Publisher().Connect(*parsed.Config) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

PUBRELAY_EXPORT void PublishConnect(const TVexaChar16* text) {
    try {
        Publisher().PublishStatus(vexa::pubrelay::Utf16ToUtf8(text));
    } catch (...) {
    }
}

PUBRELAY_EXPORT void PublishPing(const TVexaChar16* text) {
    try {
        Publisher().PublishStatus(vexa::pubrelay::Utf16ToUtf8(text));
    } catch (...) {
    }
}

PUBRELAY_EXPORT void Publish(const TVexaChar16* gatewayNumber, const uint8_t* data,
                             int32_t length) {
    try {
        if (!data || length <= 0) {
            return;
        }
        auto number = vexa::pubrelay::GatewayNumberText(View(gatewayNumber));
        if (!number) {
            Publisher().CountDropped();
            return;
        }
        Publisher().PublishData(std::move(*number), {data, static_cast<std::size_t>(length)});
    } catch (...) {
    }
}

PUBRELAY_EXPORT void Disconnect(void) {
    try {
        Publisher().Disconnect();
    } catch (...) {
    }
}

PUBRELAY_EXPORT int32_t State(void) {
    try {
        return static_cast<int32_t>(Publisher().State());
    } catch (...) {
        return 0;
    }
}

PUBRELAY_EXPORT int32_t PluginStats(TVexaPluginStats* out) {
    try {
        if (!out || out->Size < offsetof(TVexaPluginStats, Connected) + sizeof out->Connected) {
            return 0;
        }
        const vexa::pubrelay::TPublisherStats stats = Publisher().Stats();
        TVexaPluginStats mine{};
        mine.Size = sizeof mine;
        mine.Connected = stats.Connected ? 1 : 0;
        mine.QueueMessages = stats.QueueMessages;
        mine.QueueBytes = stats.QueueBytes;
        mine.DroppedTotal = stats.Dropped;
        mine.PublishedTotal = stats.Published;
        // A caller that knows a shorter record gets the fields that fit in it, whole.
        const std::size_t size = std::min<std::size_t>(out->Size, sizeof mine);
        static constexpr std::size_t Ends[] = {
            offsetof(TVexaPluginStats, Connected) + sizeof mine.Connected,
            offsetof(TVexaPluginStats, QueueMessages) + sizeof mine.QueueMessages,
            offsetof(TVexaPluginStats, QueueBytes) + sizeof mine.QueueBytes,
            offsetof(TVexaPluginStats, DroppedTotal) + sizeof mine.DroppedTotal,
            offsetof(TVexaPluginStats, PublishedTotal) + sizeof mine.PublishedTotal};
        std::size_t filled = sizeof mine.Size;
        for (const std::size_t end : Ends) {
            if (end <= size) {
                filled = end;
            }
        }
        mine.Size = static_cast<uint32_t>(filled);
        std::memcpy(out, &mine, filled);
        return 1;
    } catch (...) {
        return 0;
    }
}
