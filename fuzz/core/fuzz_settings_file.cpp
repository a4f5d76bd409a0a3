// Feeds arbitrary bytes as "confign.ini" to the settings reader. The file is edited by hand
// and by older versions, so every value must load or fall back; the checks below are the
// ranges the reader promises to every thread that uses the settings afterwards.
#include "fuzz/fuzz_check.h"
#include "server/core/settings.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using vexa::fuzz::Check;
using vexa::fuzz::InputText;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    const std::string_view text = InputText(data, size);
    TIniFile ini;
    ini.LoadFromText(text);

    const TSettings s = ReadSettings(ini);
    Check(s.SharePort >= 1 && s.SharePort <= 10);
    Check(s.UDP_Port != 0 || !s.UDP_Enabled);
    Check(s.AutoPortNumber == 0 || s.AutoPortNumber >= 1024);
    Check(s.WD_Timer >= 0);
    Check(s.TlsPort >= 0 && s.TlsPort <= 65535);
    // Who may connect: a key is always one that can be sent, a list never widened by mistakes.
    Check(s.AccessKey.size() == 32);
    Check(s.KeyLockSeconds >= 1 && s.KeyLockSeconds <= 86400);
    Check(s.ClientAllow.Everyone || !s.ClientAllow.Ranges.empty());
    Check(s.ServiceAllow.Everyone || !s.ServiceAllow.Ranges.empty());
    // The stored address is already in its normal form.
    Check(IPToStr(StrToIP(s.PortThruIP)) == s.PortThruIP);

    // The address conversion on raw text, as the dialog's field hands it over.
    const std::uint32_t ip = StrToIP(text);
    Check(StrToIP(IPToStr(ip)) == ip);
    return 0;
}
