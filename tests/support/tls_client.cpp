/*
 * Builds TLS test clients. Connect makes a TCP connection, runs a non-blocking handshake, then
 * gives the test one end of a Unix socket pair while a TTunnel thread copies bytes between the
 * other end and the TLS connection. TTlsClients keeps each tunnel until it is destroyed; each
 * tunnel's destructor stops and joins its thread before freeing its SSL objects. TryTlsResumption
 * makes two handshakes from one context and carries the first one's session into the second.
 * MakeTestCertificates runs the openssl program. UntilDone is the shared retry loop for
 * non-blocking SSL calls, polling for whatever each call reports it needs.
 */
#include "tests/support/tls_client.h"

#include "tests/support/loopback.h"
#include "tests/support/packet_builders.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawnp so the openssl child gets the test process's environment.
extern char** environ;

namespace vexa::test_support {
namespace {

// The most one SSL_read or recv takes at once; each direction of a tunnel holds at most one such
// batch.
constexpr std::size_t Chunk = 16 * 1024;

// Drains OpenSSL's error queue for this thread, joining entries with "; ", so the next call starts
// from an empty queue; "" when nothing was queued.
std::string SslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += text.empty() ? "" : "; ";
        text += line;
    }
    return text;
}

// Runs one step of a non-blocking SSL call until it ends or `end` passes: "" when it
// succeeded, else why not.
template <typename TStep>
std::string UntilDone(SSL* ssl, int fd, std::chrono::steady_clock::time_point end, const char* what,
                      TStep step) {
    // A non-blocking SSL call must be repeated after WANT_READ or WANT_WRITE, so the same step
    // runs again once poll reports the socket ready. For example, with end 5 s away and WANT_READ,
    // poll waits up to 5000 ms for input.
    for (;;) {
        const int r = step();
        if (r > 0) {
            return {};
        }
        const int error = SSL_get_error(ssl, r);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || left.count() <= 0) {
            std::string text =
                std::string(what) + (left.count() <= 0 ? " timed out" : " failed: " + SslErrors());
            // On a timeout SslErrors was not called, so this clears any queued entries that a
            // later SslErrors would otherwise report.
            ERR_clear_error();
            return text;
        }
        // poll's result is ignored: the step is simply retried, and the next round's time check
        // ends the loop when the deadline has passed.
        pollfd wait{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&wait, 1, static_cast<int>(left.count()));
    }
}

std::string Handshake(SSL* ssl, int fd, std::chrono::steady_clock::time_point end) {
    return UntilDone(ssl, fd, end, "handshake", [&] { return SSL_do_handshake(ssl); });
}

} // namespace

// Ctx and Ssl are owned and freed by the destructor; Net is the TCP socket to the server; Stop
// asks Run to return.
struct TTlsClients::TTunnel {
    SSL_CTX* Ctx = nullptr;
    SSL* Ssl = nullptr;
    TUniqueFd Net;
    TUniqueFd Local; // the tunnel's end of the pair
    std::atomic<bool> Stop{false};
    std::thread Thread;

    // The join comes before SSL_free because Run uses Ssl until it returns; Local and Net are
    // closed afterwards by their own destructors.
    ~TTunnel() {
        Stop = true;
        if (Thread.joinable()) {
            Thread.join();
        }
        SSL_free(Ssl);
        SSL_CTX_free(Ctx);
    }

    // Moves bytes both ways until both sides have ended or Stop is set. Each side is read
    // only when the bytes read before have gone to the other side.
    void Run() {
        // A side is read only when its batch is empty, which is what passes a slow test reader
        // back to the server. netWants and netWriteWants keep what SSL last asked for, to pick
        // poll events. netBroken means no more writes to the server, localGone that the test's end
        // takes no more bytes, and the Shut flags that a half-close was already sent.
        std::vector<std::uint8_t> toLocal, toNet;
        short netWants = POLLIN;
        short netWriteWants = 0;
        bool netEnded = false, netBroken = false, localShut = false;
        bool localEnded = false, localGone = false, netShut = false;
        std::uint8_t buffer[Chunk];
        while (!Stop) {
            bool progress = true;
            bool localOut = false, localIn = false;
            // Repeats while any step moved bytes or changed state, so poll is reached only when
            // every side is blocked.
            while (progress) {
                progress = false;
                if (toLocal.empty() && !netEnded && !localGone) {
                    const int n = SSL_read(Ssl, buffer, sizeof buffer);
                    if (n > 0) {
                        toLocal.assign(buffer, buffer + n);
                        progress = true;
                    } else {
                        const int error = SSL_get_error(Ssl, n);
                        ERR_clear_error();
                        if (error == SSL_ERROR_WANT_READ) {
                            netWants = POLLIN;
                        } else if (error == SSL_ERROR_WANT_WRITE) {
                            netWants = POLLOUT;
                        } else {
                            netEnded = true;
                            // ZERO_RETURN is the server's orderly close; any other error also
                            // marks the TLS side as unusable for writing.
                            netBroken = error != SSL_ERROR_ZERO_RETURN;
                            progress = true;
                        }
                    }
                }
                localOut = false;
                if (!toLocal.empty() && !localGone) {
                    // MSG_NOSIGNAL keeps a closed test end from raising SIGPIPE; a partial send
                    // erases only the bytes that went.
                    const ssize_t n = ::send(Local.Get(), toLocal.data(), toLocal.size(),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        toLocal.erase(toLocal.begin(), toLocal.begin() + n);
                        progress = true;
                    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        localOut = true;
                    } else {
                        // The test's end refused bytes, so those still pending for it are dropped.
                        localGone = true;
                        toLocal.clear();
                    }
                }
                // The test's end is half-closed only after every byte from the server has reached
                // it, so it sees end of stream after the last byte.
                if (netEnded && toLocal.empty() && !localShut) {
                    ::shutdown(Local.Get(), SHUT_WR);
                    localShut = true;
                }
                localIn = false;
                if (toNet.empty() && !localEnded) {
                    const ssize_t n = ::recv(Local.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n > 0) {
                        toNet.assign(buffer, buffer + n);
                        progress = true;
                    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        localIn = true;
                    } else {
                        // A return of 0 (the test closed its end) and any error other than EAGAIN
                        // both end this direction.
                        localEnded = true;
                        progress = true;
                    }
                }
                netWriteWants = 0;
                if (!toNet.empty() && !netBroken) {
                    // Connect enables partial writes, so n can be less than the size, and only
                    // that part is erased.
                    const int n = SSL_write(Ssl, toNet.data(), static_cast<int>(toNet.size()));
                    if (n > 0) {
                        toNet.erase(toNet.begin(), toNet.begin() + n);
                        progress = true;
                    } else {
                        const int error = SSL_get_error(Ssl, n);
                        ERR_clear_error();
                        if (error == SSL_ERROR_WANT_WRITE) {
                            netWriteWants = POLLOUT;
                        } else if (error == SSL_ERROR_WANT_READ) {
                            netWriteWants = POLLIN;
                        } else {
                            // A failed write ends the net side in both directions and drops what
                            // was waiting for it.
                            netBroken = netEnded = true;
                            toNet.clear();
                            progress = true;
                        }
                    }
                } else if (netBroken) {
                    toNet.clear();
                }
                // Once the test stopped writing and all its bytes have gone, close_notify and a
                // TCP half-close tell the server, which can still send.
                if (localEnded && toNet.empty() && !netShut && !netBroken) {
                    SSL_shutdown(Ssl);
                    ERR_clear_error();
                    ::shutdown(Net.Get(), SHUT_WR);
                    netShut = true;
                }
            }
            // Stops when nothing more can come from the server, the test's side has ended or gone,
            // and everything from the server was delivered.
            if (netEnded && (localEnded || localGone) && toLocal.empty()) {
                break;
            }
            pollfd fds[2] = {{Net.Get(), 0, 0}, {Local.Get(), 0, 0}};
            // Net input is waited for only when the next round would call SSL_read.
            if (toLocal.empty() && !netEnded) {
                fds[0].events |= netWants;
            }
            fds[0].events |= netWriteWants;
            // The test's end is waited on only for whatever its last send or recv blocked on.
            fds[1].events = static_cast<short>((localOut ? POLLOUT : 0) | (localIn ? POLLIN : 0));
            // Short: a wrong guess at what to wait for costs a little time, never a hang.
            ::poll(fds, 2, 50);
        }
        // The test's end sees the end of the stream.
        ::shutdown(Local.Get(), SHUT_RDWR);
    }
};

// Defined here, where TTunnel is complete, because the unique_ptrs in Tunnels need its full type
// to be destroyed.
TTlsClients::TTlsClients() = default;
TTlsClients::~TTlsClients() = default;

// On each early return the unique_ptr destroys the half-built tunnel; no thread has been started,
// so nothing is joined.
TTlsConnection TTlsClients::Connect(int port, const TTlsClientOptions& options,
                                    std::chrono::milliseconds deadline) {
    TTlsConnection result;
    auto tunnel = std::make_unique<TTunnel>();
    tunnel->Ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_mode(tunnel->Ctx,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(tunnel->Ctx, SSL_VERIFY_NONE, nullptr);
    // KeyFile is loaded only when CertFile is set; either load failing ends Connect with OpenSSL's
    // errors.
    if (!options.CertFile.empty() &&
        (SSL_CTX_use_certificate_file(tunnel->Ctx, options.CertFile.c_str(), SSL_FILETYPE_PEM) !=
             1 ||
         SSL_CTX_use_PrivateKey_file(tunnel->Ctx, options.KeyFile.c_str(), SSL_FILETYPE_PEM) !=
             1)) {
        result.Error = "client certificate: " + SslErrors();
        return result;
    }
    tunnel->Net = options.SourceAddress
                      ? ConnectLoopbackFrom(options.SourceAddress, static_cast<std::uint16_t>(port),
                                            options.ReceiveBuffer)
                      : ConnectLoopback(static_cast<std::uint16_t>(port), options.ReceiveBuffer);
    if (!tunnel->Net.Valid()) {
        result.Error = "connect failed";
        return result;
    }
    // Non-blocking before the handshake, since UntilDone relies on WANT_READ and WANT_WRITE
    // instead of blocking calls.
    SetNonBlocking(tunnel->Net.Get());
    tunnel->Ssl = SSL_new(tunnel->Ctx);
    SSL_set_fd(tunnel->Ssl, tunnel->Net.Get());
    SSL_set_connect_state(tunnel->Ssl);
    result.Error =
        Handshake(tunnel->Ssl, tunnel->Net.Get(), std::chrono::steady_clock::now() + deadline);
    if (!result.Error.empty()) {
        return result;
    }
    result.Protocol = SSL_get_version(tunnel->Ssl);
    int pair[2];
    // SOCK_CLOEXEC keeps both ends out of programs later started by exec, such as the openssl
    // runs.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        result.Error = "socketpair failed";
        return result;
    }
    // Applied to both ends of the pair, so the pair too holds only about ReceiveBuffer bytes in
    // each direction.
    if (options.ReceiveBuffer > 0) {
        // A small-window reader keeps little in the tunnel too.
        for (const int fd : pair) {
            const int size = options.ReceiveBuffer;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    tunnel->Local = TUniqueFd(pair[0]);
    // Only the tunnel's end is made non-blocking; the test's end, pair[1], is left as socketpair
    // made it.
    SetNonBlocking(pair[0]);
    result.Client = TFakeClient(TUniqueFd(pair[1]));
    result.HandshakeDone = true;
    // The raw pointer stays valid for the thread's whole life: moving the unique_ptr into Tunnels
    // does not move the tunnel, and its destructor joins the thread before the object goes.
    TTunnel* raw = tunnel.get();
    tunnel->Thread = std::thread([raw] { raw->Run(); });
    Tunnels.push_back(std::move(tunnel));
    return result;
}

TTlsResumption TryTlsResumption(int port, int maxVersion, std::chrono::milliseconds deadline) {
    TTlsResumption result;
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                                &SSL_CTX_free);
    // A cap of TLS1_2_VERSION forces a TLS 1.2 handshake, so resumption can be tried with each
    // version.
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Empty in round 0; round 0 fills it for round 1 to offer.
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(nullptr, &SSL_SESSION_free);
    for (int round = 0; round < 2; ++round) {
        const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
        TUniqueFd net = ConnectLoopback(static_cast<std::uint16_t>(port));
        if (!net.Valid()) {
            result.Error = "connect failed";
            return result;
        }
        SetNonBlocking(net.Get());
        SSL_set_fd(ssl.get(), net.Get());
        SSL_set_connect_state(ssl.get());
        if (session) {
            SSL_set_session(ssl.get(), session.get());
        }
        const auto end = std::chrono::steady_clock::now() + deadline;
        result.Error = Handshake(ssl.get(), net.Get(), end);
        if (!result.Error.empty()) {
            return result;
        }
        // Only the second handshake's protocol and resumption are reported; it is closed without
        // sending anything.
        if (round == 1) {
            result.Protocol = SSL_get_version(ssl.get());
            result.Resumed = SSL_session_reused(ssl.get()) == 1;
            break;
        }
        // Waiting for the one-byte reply means SSL_read has already taken in any tickets the
        // server sent after a TLS 1.3 handshake, before the session is read below.
        const TBytes binding = BuildBindingMessage(0x34000077);
        std::uint8_t reply = 0;
        result.Error = UntilDone(ssl.get(), net.Get(), end, "binding message", [&] {
            return SSL_write(ssl.get(), binding.data(), static_cast<int>(binding.size()));
        });
        if (result.Error.empty()) {
            result.Error = UntilDone(ssl.get(), net.Get(), end, "reply",
                                     [&] { return SSL_read(ssl.get(), &reply, 1); });
        }
        if (!result.Error.empty()) {
            return result;
        }
        // SSL_get1_session returns a counted reference, which the unique_ptr releases with
        // SSL_SESSION_free.
        session.reset(SSL_get1_session(ssl.get()));
        result.TicketGiven = session && SSL_SESSION_has_ticket(session.get()) == 1;
        SSL_shutdown(ssl.get());
        ERR_clear_error();
    }
    return result;
}

namespace {

// arguments is taken by value, so argv's pointers into its strings stay valid through the spawn.
// The child appends stdout and stderr to openssl.log and runs in folder, so relative file names
// land there. Its error names arguments.at(1), the openssl subcommand, because "openssl" was put
// at index 0.
bool RunOpenssl(const std::filesystem::path& folder, std::vector<std::string> arguments,
                std::string& error) {
    arguments.insert(arguments.begin(), "openssl");
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (folder / "openssl.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Fails on a spawn error, a failed wait, a child killed by a signal, or a non-zero exit
    // status.
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        error = "openssl " + arguments.at(1) + " failed (see " + log + ")";
        return false;
    }
    return true;
}

} // namespace

// Keys are unencrypted P-256 EC keys (-nodes) and certificates last 2 days. signedBy makes a key
// and request, then has the CA sign it; -CAcreateserial writes a serial file into folder.
TTestCertificates MakeTestCertificates(const std::filesystem::path& folder) {
    TTestCertificates c;
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    auto selfSigned = [&](const std::string& name, const std::string& subject) {
        std::vector<std::string> a = {"req", "-x509"};
        a.insert(a.end(), newKey.begin(), newKey.end());
        a.insert(a.end(),
                 {"-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", subject});
        return RunOpenssl(folder, a, c.Error);
    };
    auto signedBy = [&](const std::string& name, const std::string& ca) {
        std::vector<std::string> a = {"req"};
        a.insert(a.end(), newKey.begin(), newKey.end());
        a.insert(a.end(),
                 {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
        return RunOpenssl(folder, a, c.Error) &&
               RunOpenssl(folder,
                          {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                           ca + ".key", "-CAcreateserial", "-out", name + ".pem", "-days", "2"},
                          c.Error);
    };
    // The order is required: each authority must exist before signedBy uses it. && stops at the
    // first failure, leaving that step's message in c.Error, and the paths below are filled in
    // even then, so callers must check Made.
    c.Made = selfSigned("server", "/CN=127.0.0.1") && selfSigned("ca", "/CN=Test client CA") &&
             selfSigned("otherca", "/CN=Other CA") && signedBy("client", "ca") &&
             signedBy("other", "otherca");
    c.ServerCert = folder / "server.pem";
    c.ServerKey = folder / "server.key";
    c.ClientCA = folder / "ca.pem";
    c.ClientCert = folder / "client.pem";
    c.ClientKey = folder / "client.key";
    c.OtherCert = folder / "other.pem";
    c.OtherKey = folder / "other.key";
    return c;
}

} // namespace vexa::test_support
