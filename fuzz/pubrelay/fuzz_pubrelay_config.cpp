// The publisher's configuration reader on any text, read directly and read as the UTF-16
// the server passes: it never crashes, and what it accepts keeps its promises (an address,
// a port in range, certificate and key together and only with a CA file).
#include "fuzz/fuzz_check.h"
#include "plugins/pubrelay/pubrelay_config.h"

#include <string>
#include <vector>

namespace {

void CheckResult(const vexa::pubrelay::TConfigResult& result) {
    using vexa::fuzz::Check;
    Check(result.Config.has_value() == result.Error.empty());
    if (!result.Config) {
        return;
    }
    const auto& c = *result.Config;
    Check(!c.Host.empty());
    Check(c.Port >= 1 && c.Port <= 65535);
    Check(c.CertFile.empty() == c.KeyFile.empty());
    Check(c.CertFile.empty() || !c.CAFile.empty());
    Check(c.QueueLimit >= 1 && c.RetryMaxSeconds >= 1 && c.ConnectWaitMs >= 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckResult(vexa::pubrelay::ParsePubrelayConfig(vexa::fuzz::InputText(data, size)));

    std::vector<char16_t> wide;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c != 0) {
            wide.push_back(c);
        }
    }
    wide.push_back(0);
    CheckResult(vexa::pubrelay::ParsePubrelayConfig(vexa::pubrelay::Utf16ToUtf8(wide.data())));
    return 0;
}
