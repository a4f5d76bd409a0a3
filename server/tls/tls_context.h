// The server's TLS context for the TLS client port: certificate, key and, when the settings
// name one, the authority whose certificates clients must present. Built from files the
// operator names; a file that cannot be used leaves no context and a text that says which
// and why, never a half-configured one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

using SSL_CTX = struct ssl_ctx_st;

namespace vexa {

struct TTlsFiles {
    std::filesystem::path CertFile;
    std::filesystem::path KeyFile;
    std::filesystem::path ClientCA; // empty: no client certificate is asked for

    bool operator==(const TTlsFiles&) const = default;
};

struct TSslCtxFree {
    void operator()(SSL_CTX* ctx) const;
};
using TSslCtx = std::unique_ptr<SSL_CTX, TSslCtxFree>;

struct TTlsContextResult {
    TSslCtx Context; // null when it could not be built
    std::string Error;
};

// A path of the settings: absolute as it stands, relative to the installation folder
// otherwise; empty stays empty.
std::filesystem::path TlsSettingsPath(const std::string& text);

// A server context: TLS 1.2 or later, the certificate chain and key from PEM files (the key
// must match the certificate), and with a ClientCA a peer certificate that chains to it
// is required (a handshake without one fails). Partial writes and a moving write buffer are
// allowed, so that a non-blocking writer may retry with what it has left. No session is
// ever resumed (no cache, no tickets of either version).
TTlsContextResult MakeTlsServerContext(const TTlsFiles& files);

// The texts of OpenSSL's error queue for this thread, emptied ("" when none).
std::string TakeTlsErrors();

} // namespace vexa
