// Who may connect to the through channel: the PortThruIP text as the settings store it,
// leading zeros and all, and texts that must allow nobody.
#include "server/thruchannel/thru_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vexa {
namespace {

sockaddr_in Peer(const char* dotted) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    EXPECT_EQ(::inet_pton(AF_INET, dotted, &peer.sin_addr), 1) << dotted;
    return peer;
}

struct TAddressCase {
    std::string Setting;
    const char* Peer;
    bool Allowed;
};

TEST(ThruAddress, MatchesOnlyTheConfiguredAddress) {
    const std::vector<TAddressCase> cases = {
        {"127.000.000.001", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"010.000.000.020", "10.0.0.20", true}, // leading zeros are decimal, never octal
        {"127.000.000.001", "127.0.0.2", false},
        {"192.168.001.010", "192.168.1.10", true},
        {"192.168.001.010", "10.1.168.192", false},
        {"300.0.0.1", "127.0.0.1", false},
        {"300.0.0.1", "44.0.0.1", false}, // 300 must not wrap round to 44
        {"a.b.c.d", "127.0.0.1", false},
        {"127.0.0", "127.0.0.0", false},
        {"127.0.0.1.5", "127.0.0.1", false},
        {"127.0.0.-1", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {"0.0.0.0", "0.0.0.0", false}, // the address of nobody matches nobody
    };
    for (const TAddressCase& c : cases) {
        SCOPED_TRACE(c.Setting + " / " + c.Peer);
        EXPECT_EQ(ThruPeerAllowed(Peer(c.Peer), ThruAllowedAddress(c.Setting)), c.Allowed);
    }
}

TEST(ThruAddress, BadTextGivesTheAddressOfNobody) {
    for (const char* text : {"300.0.0.1", "a.b.c.d", "1.2.3", " 1.2.3.4", "1..2.3"}) {
        EXPECT_EQ(ThruAllowedAddress(text), 0u) << text;
    }
}

TEST(ThruAddress, APeerOfAnotherFamilyIsRefused) {
    sockaddr_in peer = Peer("127.0.0.1");
    peer.sin_family = AF_UNIX;
    EXPECT_FALSE(ThruPeerAllowed(peer, ThruAllowedAddress("127.0.0.1")));
}

} // namespace
} // namespace vexa
