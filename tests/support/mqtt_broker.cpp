/*
 * Runs a private mosquitto broker as a child process, plus a libmosquitto subscriber that records
 * what it receives. The broker constructor writes broker.conf into a temporary folder: a plain
 * listener on a free loopback port, optional persistence, an optional TLS listener whose
 * certificates the openssl program makes, and either anonymous access or a password file filled by
 * mosquitto_passwd. Start spawns the broker with that file, sends its output to broker.log and
 * polls until the port listens. Pid is the shared state: Running reaps and clears it, Stop ends
 * the process, and the destructor calls Stop. TMqttListener connects and reconnects in
 * libmosquitto's own thread, subscribes from the connect callback and stores messages under Lock,
 * which the waiting methods poll.
 */
#include "tests/support/mqtt_broker.h"

#include "tests/support/loopback.h"
#include "tests/support/proc_sockets.h"
#include "tests/support/wait_until.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mosquitto.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so that each child inherits this process's environment.
extern char** environ;

namespace vexa::test_support {
namespace {

// Runs arguments[0] as a path, since posix_spawn does not search PATH. Both stdout and stderr are
// appended to `log`, and the signal mask is emptied so the child does not inherit signals the test
// has blocked. Returns the pid, or -1 when the spawn fails. argv points into `arguments`, which
// outlives the call.
pid_t Spawn(std::vector<std::string> arguments, const std::filesystem::path& log) {
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened onto fd 1 first and then copied to fd 2. In the other order, stderr would
    // become a copy of the test's own stdout.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The mask set above only takes effect with this flag.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

// Polls every 20 ms. A true result has also reaped the child; on false it is still running and
// unreaped.
bool Exited(pid_t pid, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, timeout, 20ms);
}

// Returns the first candidate this process may execute. An empty path means none is installed,
// which Program and Start rely on.
std::filesystem::path Installed(std::initializer_list<const char*> candidates) {
    for (const char* candidate : candidates) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Gives the command 20 seconds. On timeout it is killed and reaped so no zombie is left. Only a
// normal exit with status 0 counts as success, so a failed spawn or death by signal gives false.
bool Run(std::vector<std::string> arguments, const std::filesystem::path& log) {
    const pid_t pid = Spawn(std::move(arguments), log);
    int status = 0;
    if (pid <= 0 || !WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                               std::chrono::seconds(20), 20ms)) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test authority, a server certificate for 127.0.0.1 and a client certificate, all short
// lived, in `folder`.
bool MakeCertificates(const std::filesystem::path& folder) {
    const auto file = [&](const char* name) { return (folder / name).string(); };
    const std::string openssl = "/usr/bin/openssl";
    const auto log = folder / "openssl.log";
    std::ofstream(folder / "server.ext") << "subjectAltName=IP:127.0.0.1\n";
    // Makes a fresh key and request for `name`, then signs the request with the authority. It
    // needs ca.pem and ca.key, which is why the authority comes first in the chain below.
    const auto signedBy = [&](const char* name, const char* subject, bool server) {
        const std::string key = std::string(name) + ".key";
        const std::string request = std::string(name) + ".csr";
        const std::string certificate = std::string(name) + ".pem";
        std::vector<std::string> sign = {openssl,
                                         "x509",
                                         "-req",
                                         "-in",
                                         file(request.c_str()),
                                         "-CA",
                                         file("ca.pem"),
                                         "-CAkey",
                                         file("ca.key"),
                                         "-CAcreateserial",
                                         "-days",
                                         "2",
                                         "-out",
                                         file(certificate.c_str())};
        if (server) {
            sign.insert(sign.end(), {"-extfile", file("server.ext")});
        }
        return Run({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", file(key.c_str()),
                    "-out", file(request.c_str()), "-subj", subject},
                   log) &&
               Run(sign, log);
    };
    // The && chain stops at the first failed step and returns false. All steps append to the same
    // openssl.log.
    return Run({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("ca.key"),
                "-out", file("ca.pem"), "-days", "2", "-subj", "/CN=vexa-test-authority"},
               log) &&
           signedBy("server", "/CN=127.0.0.1", true) &&
           signedBy("client", "/CN=vexa-test-client", false);
}

} // namespace

std::filesystem::path TMqttBroker::Program() {
    return Installed({"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"});
}

// The port is chosen once here, so a restart through Start reuses it. The config stream is flushed
// and closed when the constructor returns on either path.
TMqttBroker::TMqttBroker(TMqttBrokerOptions options)
    : Folder(std::make_unique<TTempFolder>("vexa-broker")), BrokerPort(FreeLoopbackPort()) {
    std::ofstream config(Folder->Path() / "broker.conf");
    config << "listener " << BrokerPort << " 127.0.0.1\n"
           << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n";
    // As root it would otherwise switch to its own user, which cannot read this folder.
    if (::geteuid() == 0) {
        config << "user root\n";
    }
    if (options.Persistent) {
        config << "persistence true\npersistence_location " << Folder->Path().string() << "/\n";
    }
    // TLS is enabled only when requested and all certificates were made. Otherwise Tls stays
    // false, and the TLS accessors give 0 and empty paths.
    if (options.Tls && MakeCertificates(Folder->Path())) {
        Tls = true;
        // Neither port is bound yet, so FreeLoopbackPort may hand out the plain port again; it is
        // drawn until they differ.
        do {
            BrokerTlsPort = FreeLoopbackPort();
        } while (BrokerTlsPort == BrokerPort);
        const auto file = [&](const char* name) { return (Folder->Path() / name).string(); };
        config << "listener " << BrokerTlsPort << " 127.0.0.1\ncafile " << file("ca.pem")
               << "\ncertfile " << file("server.pem") << "\nkeyfile " << file("server.key")
               << "\nrequire_certificate true\n";
    }
    // Without a user name no password file is made, and the early return skips the rest.
    if (options.UserName.empty()) {
        config << "allow_anonymous true\n";
        return;
    }
    const auto passwords = Folder->Path() / "passwords";
    // Creates the password file, empty, so that the tool adds the user to an existing file.
    std::ofstream(passwords).close();
    const auto tool = Installed({"/usr/bin/mosquitto_passwd", "/usr/sbin/mosquitto_passwd"});
    const pid_t pid =
        Spawn({tool.string(), "-b", passwords.string(), options.UserName, options.Password},
              Folder->Path() / "broker.log");
    if (pid <= 0 || !Exited(pid, std::chrono::seconds(10))) {
        ::kill(pid, SIGKILL);
    }
    // Written whether or not the tool succeeded.
    config << "allow_anonymous false\npassword_file " << passwords.string() << "\n";
}

TMqttBroker::~TMqttBroker() {
    Stop(std::chrono::seconds(5));
}

// Already running gives true at once; a missing broker program gives false without spawning. The
// wait stops early when the process has died, and the final Running call tells that case apart
// from a listening broker.
bool TMqttBroker::Start(std::chrono::milliseconds timeout) {
    if (Pid > 0 || Program().empty()) {
        return Pid > 0;
    }
    Pid = Spawn({Program().string(), "-c", (Folder->Path() / "broker.conf").string()},
                Folder->Path() / "broker.log");
    ++Starts;
    return Pid > 0 &&
           WaitUntil([&] { return IsListening(BrokerPort) || !Running(); }, timeout, 20ms) &&
           Running();
}

bool TMqttBroker::Running() {
    if (Pid <= 0) {
        return false;
    }
    // Reaps an exited broker and forgets its pid, so a later Start may spawn again.
    if (::waitpid(Pid, nullptr, WNOHANG) == Pid) {
        Pid = -1;
        return false;
    }
    return true;
}

// A broker that does not exit within `timeout` after SIGTERM is killed and reaped. Pid is cleared
// in both cases.
void TMqttBroker::Stop(std::chrono::milliseconds timeout) {
    if (Pid <= 0) {
        return;
    }
    ::kill(Pid, SIGTERM);
    if (!Exited(Pid, timeout)) {
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
    }
    Pid = -1;
}

// Reads the whole log; a missing file gives an empty string.
std::string TMqttBroker::Log() const {
    std::ifstream file(Folder->Path() / "broker.log");
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Each instance pairs mosquitto_lib_init with the cleanup in the destructor. The client id depends
// only on the port, so two listeners on one port share an id.
TMqttListener::TMqttListener(int port, std::string userName, std::string password) {
    mosquitto_lib_init();
    const std::string id = "vexa-test-listener-" + std::to_string(port);
    // clean_session false keeps the session on the broker, and `this` becomes the userdata passed
    // to every callback.
    Client = mosquitto_new(id.c_str(), false, this);
    if (!Client) {
        return;
    }
    mosquitto_connect_callback_set(Client, &TMqttListener::OnConnect);
    mosquitto_subscribe_callback_set(Client, &TMqttListener::OnSubscribe);
    mosquitto_message_callback_set(Client, &TMqttListener::OnMessage);
    // Retries after exactly 1 second, with no growing back-off.
    mosquitto_reconnect_delay_set(Client, 1, 1, false);
    if (!userName.empty()) {
        mosquitto_username_pw_set(Client, userName.c_str(), password.c_str());
    }
    // Connects in the background; the thread started next performs the connection and any
    // reconnects.
    mosquitto_connect_async(Client, "127.0.0.1", port, 10);
    mosquitto_loop_start(Client);
}

// Disconnects first so that the non-forced loop_stop can see its thread end before the client is
// destroyed.
TMqttListener::~TMqttListener() {
    if (Client) {
        mosquitto_disconnect(Client);
        mosquitto_loop_stop(Client, false);
        mosquitto_destroy(Client);
    }
    mosquitto_lib_cleanup();
}

// Subscribes again after every accepted connection, which covers reconnects after a broker
// restart.
void TMqttListener::OnConnect(mosquitto* client, void*, int rc) {
    if (rc == 0) {
        mosquitto_subscribe(client, nullptr, "vexa/#", 1);
    }
}

// Subscribed is never reset, so it stays true across later reconnects.
void TMqttListener::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto& listener = *static_cast<TMqttListener*>(self);
    std::lock_guard lock(listener.Lock);
    listener.Subscribed = true;
}

void TMqttListener::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto& listener = *static_cast<TMqttListener*>(self);
    std::lock_guard lock(listener.Lock);
    // The payload is copied by its length, so zero bytes inside it are kept.
    listener.Received.push_back(
        {message->topic, std::string(static_cast<const char*>(message->payload),
                                     static_cast<std::size_t>(message->payloadlen))});
}

bool TMqttListener::WaitSubscribed(std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            std::lock_guard lock(Lock);
            return Subscribed;
        },
        timeout);
}

bool TMqttListener::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            std::lock_guard lock(Lock);
            return Received.size() >= count;
        },
        timeout);
}

// Returns a copy made under the lock, so the caller never races the network thread.
std::vector<TMqttMessage> TMqttListener::Messages() const {
    std::lock_guard lock(Lock);
    return Received;
}

std::vector<std::string> TMqttListener::PayloadsOf(const std::string& topic) const {
    std::lock_guard lock(Lock);
    std::vector<std::string> payloads;
    for (const TMqttMessage& message : Received) {
        if (message.Topic == topic) {
            payloads.push_back(message.Payload);
        }
    }
    return payloads;
}

} // namespace vexa::test_support
