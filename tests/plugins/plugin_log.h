// The record the test plug-ins keep: one line per call, appended to the file named by the
// environment variable VEXA_TEST_PLUGIN_LOG (nothing is written without it). Each line is
// one write to a file opened for appending, so lines from several threads never mix.
#pragma once

#include "server/plugins/vexa_plugin_abi.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vexa::test_plugins {

inline void Record(std::string line) {
    const char* path = std::getenv("VEXA_TEST_PLUGIN_LOG");
    if (!path || !*path) {
        return;
    }
    line += '\n';
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

// UTF-16 to UTF-8 (surrogate pairs combined; a lone surrogate becomes '?'); null is "(null)".
inline std::string Utf8(const TVexaChar16* text) {
    if (!text) {
        return "(null)";
    }
    std::string out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// "<length> <hex bytes>", so that a test sees the data as well as its length.
inline std::string DataText(const std::uint8_t* data, std::int32_t length) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out = std::to_string(length) + ' ';
    for (std::int32_t i = 0; data && i < length; ++i) {
        out += Digits[data[i] >> 4];
        out += Digits[data[i] & 0xF];
    }
    return out;
}

} // namespace vexa::test_plugins
