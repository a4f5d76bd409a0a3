// The TLS context is built once per start of the TLS port and shared by its connections;
// OpenSSL keeps it alive while a connection still uses it.
#include "server/tls/tls_context.h"

#include "platform/paths.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vexa {

void TSslCtxFree::operator()(SSL_CTX* ctx) const {
    SSL_CTX_free(ctx);
}

std::filesystem::path TlsSettingsPath(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const std::filesystem::path path(text);
    return path.is_absolute() ? path : Paths().Join(text);
}

std::string TakeTlsErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) {
            text += "; ";
        }
        text += line;
    }
    return text;
}

namespace {

TTlsContextResult Failed(std::string what) {
    const std::string detail = TakeTlsErrors();
    if (!detail.empty()) {
        what += " (" + detail + ")";
    }
    return {nullptr, std::move(what)};
}

} // namespace

TTlsContextResult MakeTlsServerContext(const TTlsFiles& files) {
    ERR_clear_error();
    if (files.CertFile.empty() || files.KeyFile.empty()) {
        return {nullptr, "TlsCertFile and TlsKeyFile must both be set"};
    }
    TSslCtx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return Failed("no TLS context");
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // No resumption: every client makes a full handshake with a fresh key exchange, and the
    // server keeps no state between connections, nor a ticket key that would open the
    // sessions of every client it was used for. The cache is off for session IDs,
    // SSL_OP_NO_TICKET stops TLS 1.2 tickets (which the cache mode does not cover) and no
    // TLS 1.3 tickets are sent.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.CertFile.c_str()) != 1) {
        return Failed("certificate " + files.CertFile.string() + " cannot be used");
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), files.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return Failed("key " + files.KeyFile.string() + " cannot be used");
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        return Failed("key " + files.KeyFile.string() + " does not match the certificate " +
                      files.CertFile.string());
    }
    if (!files.ClientCA.empty()) {
        if (SSL_CTX_load_verify_locations(ctx.get(), files.ClientCA.c_str(), nullptr) != 1) {
            return Failed("client authority " + files.ClientCA.string() + " cannot be used");
        }
        // The names of the authority go into the certificate request, so that a client with
        // several certificates picks the right one.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ClientCA.c_str());
        if (names) {
            SSL_CTX_set_client_CA_list(ctx.get(), names);
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    ERR_clear_error();
    return {std::move(ctx), {}};
}

} // namespace vexa
