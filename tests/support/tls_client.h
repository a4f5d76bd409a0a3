// TLS clients of the server's TLS port for the integration tests. Each connection is a
// tunnel: the test gets a plain stream socket (a TFakeClient, so that every helper of the
// plain client port works unchanged), and a thread of the tunnel moves its bytes into and
// out of a TLS connection to the server, taking from one side only what the other can take,
// so that a test that stops reading holds the server back as a slow TLS reader would.
#pragma once

#include "tests/support/fake_client.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vexa::test_support {

struct TTlsClientOptions {
    // A client certificate and its key (PEM); empty: none is offered.
    std::filesystem::path CertFile = {};
    std::filesystem::path KeyFile = {};
    // As for ConnectLoopback: a small window on the TLS connection (0: the kernel's choice).
    int ReceiveBuffer = 0;
    // Another loopback source address ("127.0.0.2"); null: 127.0.0.1.
    const char* SourceAddress = nullptr;
};

struct TTlsConnection {
    // The TCP connection was made and the handshake ended well on our side. With TLS 1.3
    // the server checks a client certificate after our side has finished: a refused one
    // shows as a connection the server closes without a reply.
    bool HandshakeDone = false;
    std::string Error;    // why not, when not
    std::string Protocol; // "TLSv1.3", ...
    // The plain end; invalid unless HandshakeDone.
    TFakeClient Client;
};

// Owns the tunnels' threads: each ends when both of its sides have ended, and all are ended
// and joined when this object goes.
class TTlsClients {
  public:
    TTlsClients();
    ~TTlsClients();
    TTlsClients(const TTlsClients&) = delete;
    TTlsClients& operator=(const TTlsClients&) = delete;

    // Connects to 127.0.0.1:port and runs the handshake (server certificate not checked:
    // the tests make their own), waiting at most `deadline` for it.
    TTlsConnection Connect(int port, const TTlsClientOptions& options = {},
                           std::chrono::milliseconds deadline = 5s);

  private:
    struct TTunnel;
    std::vector<std::unique_ptr<TTunnel>> Tunnels;
};

// Two connections in a row to the TLS port, the second offering what the first left for it
// (the session, with its ticket when the server gave one). The first one's binding message
// (for a gateway nobody has) is answered before it closes, so that tickets a server sends
// after a TLS 1.3 handshake have arrived.
struct TTlsResumption {
    std::string Error;        // empty when both handshakes were made
    std::string Protocol;     // of the second connection
    bool TicketGiven = false; // the first connection was handed a session ticket
    bool Resumed = false;     // the second handshake resumed the first one's session
};
// maxVersion: an OpenSSL protocol version (TLS1_2_VERSION, TLS1_3_VERSION).
TTlsResumption TryTlsResumption(int port, int maxVersion, std::chrono::milliseconds deadline = 5s);

// Keys and certificates made with the openssl program into `folder`: a server certificate
// (self-signed), an authority with a client certificate it signed, and another authority
// with a client certificate of its own (the wrong one). Test-only material, made at run time.
struct TTestCertificates {
    bool Made = false;
    std::string Error;
    std::filesystem::path ServerCert, ServerKey;
    std::filesystem::path ClientCA;
    std::filesystem::path ClientCert, ClientKey;
    std::filesystem::path OtherCert, OtherKey;
};
TTestCertificates MakeTestCertificates(const std::filesystem::path& folder);

} // namespace vexa::test_support
