/*
 * Turns an operator's text into the upper-case key used on the wire, and makes fresh keys from
 * getrandom. Both give nothing rather than a partial key, so callers can compare keys as plain
 * strings.
 */
#include "common/access_key.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace vexa {

std::optional<std::string> AccessKeyFromText(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // Trims spaces and tabs at both ends. find_last_not_of always finds a character here, because
    // the check above found one.
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    if (text.size() != AccessKeyLength) {
        return std::nullopt;
    }
    std::string key;
    key.reserve(AccessKeyLength);
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            key.push_back(c);
        } else if (c >= 'A' && c <= 'F') {
            key.push_back(c);
        } else if (c >= 'a' && c <= 'f') {
            // Lower-case digits are folded to upper case, so "ab" and "AB" give the same key.
            key.push_back(static_cast<char>(c - 'a' + 'A'));
        } else {
            return std::nullopt;
        }
    }
    return key;
}

std::optional<std::string> NewAccessKey() {
    std::array<std::uint8_t, AccessKeyLength / 2> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may fill fewer bytes than asked, so the loop continues from `filled`. A call
        // cut short by a signal is retried.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    constexpr std::string_view Digits = "0123456789ABCDEF";
    std::string key;
    key.reserve(AccessKeyLength);
    for (const std::uint8_t b : bytes) {
        // High nibble first, so the byte 0x3C gives "3C".
        key.push_back(Digits[b >> 4]);
        key.push_back(Digits[b & 0x0F]);
    }
    return key;
}

} // namespace vexa
