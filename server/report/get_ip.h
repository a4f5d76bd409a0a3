// GetIP: the server's external IPv4 address as the address services see it. Each request
// is bounded in time and size and ends early when the caller is told to stop; GetIP itself
// never fails, it falls back to "0.0.0.0".
#pragma once

#include "server/report/report_config.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vexa {

// The text a failed request stands for; private, so the next host is asked.
inline constexpr std::string_view FailedLookupText = "192.168.1.1";
inline constexpr std::string_view NoExternalAddress = "0.0.0.0";
// The longest body taken as an address text; a longer answer is a failed request.
inline constexpr std::size_t MaxAddressBody = 256;

// The private-address rule as installations have always applied it, kept literally: it
// looks at prefixes of the text, not at address ranges ("172.16.5.9" is private, "172.20.1.1"
// is not, "172.160.0.1" is). An empty or non-address text is not private.
bool IsPrivateAddress(std::string_view text);

// The address text of a response body: blanks and line ends around it dropped. Nothing when
// the body is longer than MaxAddressBody or holds a control character or NUL inside (such a
// body is taken as a failed request).
std::optional<std::string> AddressTextFromBody(std::string_view body);

struct THttpLimits {
    int ConnectMs = 3000;
    int TotalMs = 5000;
};

// HTTP GET "http://" + host + "/getip.php": the address text of a 2xx answer, nothing on
// any failure (no host, a host text that would change the URL, refused, timed out, an
// error status, a body that is not a short line, or a stop request).
std::optional<std::string> FetchAddressText(const std::string& host, const THttpLimits& limits,
                                            std::stop_token stop);

// One request to one host; nothing stands for a failed request.
using TAddressFetch = std::function<std::optional<std::string>(const std::string& host)>;

// The lookup over the three hosts: the first answer, else "192.168.1.1"; while the text is
// private the next host is asked; still private at the end gives "0.0.0.0", otherwise the
// text is returned as it came (it may not be a dotted address at all). Without any host
// configured no request is made.
std::string GetIPWith(const TAddressHosts& hosts, const TAddressFetch& fetch);

std::string GetIP(const TAddressHosts& hosts, std::stop_token stop = {},
                  const THttpLimits& limits = {});

} // namespace vexa
