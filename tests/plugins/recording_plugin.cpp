// A stand-in for the MQTT publisher and the exchange plug-in in one library: every entry
// records its call and does nothing else. Built in variants: VEXA_TEST_PARTIAL_PLUGIN
// leaves out PublishPing and ServerFree, so that neither role's entry set is complete.
#include "tests/plugins/plugin_log.h"

#include <string>

using vexa::test_plugins::DataText;
using vexa::test_plugins::Record;
using vexa::test_plugins::Utf8;

#define VEXA_TEST_EXPORT __attribute__((visibility("default")))

extern "C" {

// Refuses (returns 0) when the configuration names the broker "unreachable".
VEXA_TEST_EXPORT int32_t Connect(const TVexaChar16* config) {
    const std::string text = Utf8(config);
    Record("Connect " + text);
    return text.find("\"unreachable\"") == std::string::npos ? 1 : 0;
}

VEXA_TEST_EXPORT void PublishConnect(const TVexaChar16* text) {
    Record("PublishConnect " + Utf8(text));
}

#ifndef VEXA_TEST_PARTIAL_PLUGIN
VEXA_TEST_EXPORT void PublishPing(const TVexaChar16* text) {
    Record("PublishPing " + Utf8(text));
}
#endif

VEXA_TEST_EXPORT void Publish(const TVexaChar16* gatewayNumber, const uint8_t* data,
                              int32_t length) {
    Record("Publish " + Utf8(gatewayNumber) + " " + DataText(data, length));
}

VEXA_TEST_EXPORT void Disconnect(void) {
    Record("Disconnect");
}

VEXA_TEST_EXPORT void SendToFennet(int32_t mode, int32_t number, const uint8_t* data,
                                   int32_t length) {
    Record("SendToFennet " + std::to_string(mode) + " " + std::to_string(number) + " " +
           DataText(data, length));
}

#ifndef VEXA_TEST_PARTIAL_PLUGIN
VEXA_TEST_EXPORT void ServerFree(void) {
    Record("ServerFree");
}
#endif

} // extern "C"
