// The address lookup over HTTP with libcurl's multi interface, so that a stop request wakes
// a transfer at once instead of waiting for its timeout. Nothing here follows redirects or
// uses a proxy from the environment: the answer must come from the host that was asked.
#include "server/report/get_ip.h"

#include <algorithm>
#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace vexa {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The literal test: the prefix, and the first occurrence of the second part at the fifth
// character.
bool PrefixAndPart(std::string_view text, std::string_view prefix, std::string_view part) {
    return StartsWith(text, prefix) && text.find(part) == 4;
}

// A host text goes into the URL as it is; anything that could end the authority or smuggle
// in credentials, a path or a second line is refused rather than escaped.
bool UsableHost(std::string_view host) {
    if (host.empty() || host.size() > 253 + 6) {
        return false;
    }
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    });
}

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct TMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    if (body->size() + n > MaxAddressBody) {
        return 0; // aborts the transfer: too long for an address
    }
    body->append(data, n);
    return n;
}

} // namespace

bool IsPrivateAddress(std::string_view text) {
    return StartsWith(text, "127") || StartsWith(text, "10.") ||
           PrefixAndPart(text, "192", "168") || PrefixAndPart(text, "172", "16") ||
           PrefixAndPart(text, "169", "254");
}

std::optional<std::string> AddressTextFromBody(std::string_view body) {
    if (body.size() > MaxAddressBody) {
        return std::nullopt;
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!body.empty() && blank(body.front())) {
        body.remove_prefix(1);
    }
    while (!body.empty() && blank(body.back())) {
        body.remove_suffix(1);
    }
    const bool control = std::any_of(body.begin(), body.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (control) {
        return std::nullopt;
    }
    return std::string(body);
}

std::optional<std::string> FetchAddressText(const std::string& host, const THttpLimits& limits,
                                            std::stop_token stop) {
    if (!UsableHost(host) || stop.stop_requested()) {
        return std::nullopt;
    }
    InitCurlOnce();
    std::unique_ptr<CURLM, TMultiDeleter> multi(curl_multi_init());
    std::unique_ptr<CURL, TEasyDeleter> easy(curl_easy_init());
    if (!multi || !easy) {
        return std::nullopt;
    }
    const std::string url = "http://" + host + "/getip.php";
    std::string body;
    CURL* e = easy.get();
    if (curl_easy_setopt(e, CURLOPT_URL, url.c_str()) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http") != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_PROXY, "") != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.ConnectMs)) !=
            CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.TotalMs)) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CollectBody) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &body) != CURLE_OK) {
        return std::nullopt;
    }
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
        return std::nullopt;
    }
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    {
        // Declared after the handles, so it is gone before they are cleaned up.
        std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
        int running = 1;
        while (curl_multi_perform(multi.get(), &running) == CURLM_OK) {
            if (running == 0) {
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
                        result = message->data.result;
                    }
                }
                break;
            }
            // Curl's own timers bound this wait; a stop request wakes it at once.
            if (stop.stop_requested() ||
                curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
                break;
            }
        }
    }
    curl_multi_remove_handle(multi.get(), e);
    if (result != CURLE_OK) {
        return std::nullopt;
    }
    return AddressTextFromBody(body);
}

std::string GetIPWith(const TAddressHosts& hosts, const TAddressFetch& fetch) {
    if (std::all_of(hosts.begin(), hosts.end(), [](const auto& h) { return h.empty(); })) {
        return std::string(NoExternalAddress);
    }
    std::string text;
    for (const std::string& host : hosts) {
        text = fetch(host).value_or(std::string(FailedLookupText));
        if (!IsPrivateAddress(text)) {
            return text;
        }
    }
    return std::string(NoExternalAddress);
}

std::string GetIP(const TAddressHosts& hosts, std::stop_token stop, const THttpLimits& limits) {
    return GetIPWith(hosts,
                     [&](const std::string& host) { return FetchAddressText(host, limits, stop); });
}

} // namespace vexa
