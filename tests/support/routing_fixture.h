// GoogleTest glue for the routing tests: a fixture that starts the real server with its
// gateway and client ports listening, stops it after the test and fails the test when the
// server did not exit cleanly (a sanitizer report ends it with another code), and the
// checks several test files share. Header-only: the helper library itself links no gtest.
#pragma once

#include "tests/support/fake_client.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/gateway_info.h"
#include "tests/support/packet_builders.h"
#include "tests/support/server_process.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace vexa::test_support {

class TRoutingTest : public ::testing::Test {
  protected:
    // Settings beyond the ports, for fixtures that need shorter timeouts.
    virtual TServerOptions Options() const { return {}; }

    void SetUp() override {
        Server = std::make_unique<TServerProcess>(Options());
        ASSERT_TRUE(Server->Start());
        ASSERT_TRUE(Server->WaitForRouting(60s)) << "ports not listening\n" << Server->Log();
    }

    void TearDown() override {
        if (Server && !Stopped) {
            StopServer();
        }
    }

    // Stops the server as the test's end would, for a test that reads what the stop writes
    // (the folder stays until the test ends); the checks of a clean run are made here.
    void StopServer() {
        Stopped = true;
        const bool wasRunning = Server->Running();
        const int exitCode = Server->Stop(30s);
        const std::string log = Server->Log();
        EXPECT_TRUE(wasRunning) << "the server ended during the test\n" << log;
        EXPECT_EQ(exitCode, 0) << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    }

    int GatePort() const { return Server->GatewayPort(); }
    int ClientPort() const { return Server->ClientPort(); }

    std::unique_ptr<TServerProcess> Server;
    bool Stopped = false;
};

// An 18-byte time packet: '&', number, command, 0, 8, date and time near now, CRC right.
inline ::testing::AssertionResult IsTimePacket(const TBytes& bytes, std::uint32_t number,
                                               std::uint8_t command) {
    const auto packet = ParseAmpPacket(bytes);
    if (bytes.size() != 18 || !packet) {
        return ::testing::AssertionFailure() << "not an 18-byte '&' packet: " << HexDump(bytes);
    }
    if (!packet->CrcOk || packet->Number != number || packet->Command != command ||
        packet->Length != 8) {
        return ::testing::AssertionFailure()
               << "crc " << (packet->CrcOk ? "ok" : "WRONG") << ", number " << std::hex
               << packet->Number << " (want " << number << "), command " << int(packet->Command)
               << " (want " << int(command) << "), length " << packet->Length << ": "
               << HexDump(bytes);
    }
    const auto time = ParsePacketTime(packet->Data);
    const auto age = time ? SecondsBeforeNow(*time) : std::nullopt;
    // The answer is built from the server's local time a moment ago.
    if (!age || *age < -5 || *age > 120) {
        return ::testing::AssertionFailure() << "time is not now: " << HexDump(bytes);
    }
    return ::testing::AssertionSuccess();
}

// The server closed the connection within the deadline and sent nothing before.
inline ::testing::AssertionResult ClosedWithoutAnswer(TPeerConnection& peer,
                                                      std::chrono::milliseconds deadline) {
    const TCloseResult result = peer.ReadUntilClosed(deadline);
    if (!result.Closed) {
        return ::testing::AssertionFailure()
               << "still open after the deadline; received " << HexDump(result.Bytes);
    }
    if (!result.Bytes.empty()) {
        return ::testing::AssertionFailure() << "closed after sending " << HexDump(result.Bytes);
    }
    return ::testing::AssertionSuccess();
}

// Rows come from the table synchronisation: asks for the row until its status is `status`.
inline ::testing::AssertionResult WaitForStatus(int gatePort, std::uint32_t number,
                                                std::uint16_t status,
                                                std::chrono::milliseconds deadline = 30s) {
    int last = -1;
    const bool reached = WaitUntil(
        [&] {
            const auto info = GatewayInfo(gatePort, number);
            last = info ? info->Status : -1;
            return last == status;
        },
        deadline, 250ms);
    if (!reached) {
        return ::testing::AssertionFailure() << "status " << status << " never came; last " << last;
    }
    return ::testing::AssertionSuccess();
}

} // namespace vexa::test_support
