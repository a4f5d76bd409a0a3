// VexaWorkbookReader FORMAT: reads the workbook on descriptor 3 as FORMAT (xlsx, ods, xls)
// with the spreadsheet libraries and writes the encoded result on standard output. It runs
// with limits on its memory and time, so that a file crafted against a library costs this
// process and nothing else.
#include "modules/frame/spreadsheet.h"

#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
#else
constexpr bool Sanitized = false;
#endif

void Limit(int resource, rlim_t value) {
    rlimit limit{value, value};
    ::setrlimit(resource, &limit);
}

} // namespace

int main(int argc, char** argv) {
    using namespace vexa;
    // A sanitizer reserves terabytes of address space up front: its builds go without the
    // memory limit (and check every access instead).
    if (!Sanitized) {
        Limit(RLIMIT_AS, rlim_t{2} << 30);
    }
    Limit(RLIMIT_CPU, ReaderDeadlineMs / 1000);
    if (argc != 2) {
        std::fprintf(stderr, "usage: VexaWorkbookReader xlsx|ods|xls <workbook on descriptor 3>\n");
        return 2;
    }
    const TWorkbookFormat format = std::strcmp(argv[1], "xlsx") == 0  ? TWorkbookFormat::Xlsx
                                   : std::strcmp(argv[1], "ods") == 0 ? TWorkbookFormat::Ods
                                   : std::strcmp(argv[1], "xls") == 0 ? TWorkbookFormat::Xls
                                                                      : TWorkbookFormat::Unknown;
    // The descriptor shares its offset with the writer's, which left it at the end.
    ::lseek(3, 0, SEEK_SET);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(3, buffer, sizeof buffer);
        if (n < 0) {
            return 2;
        }
        if (n == 0) {
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(n) > MaxFileBytes) {
            break; // the reader refuses it below
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    const std::vector<std::uint8_t> out = EncodeOpenResult(ReadWorkbookHere(bytes, format));
    std::size_t written = 0;
    while (written < out.size()) {
        const ssize_t n = ::write(1, out.data() + written, out.size() - written);
        if (n <= 0) {
            return 2;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}
