// Feeds arbitrary bytes as "VexaViewer.ini" to the viewer's settings reader. Whatever the
// file holds, the viewer gets a port it can connect to, an address the connect can read and
// a key the list request can carry: the defaults stand in for anything else.
#include "common/access_key.h"
#include "fuzz/fuzz_check.h"
#include "platform/ini_file.h"
#include "platform/socket.h"
#include "viewer/exchange/viewer_settings.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa;
    TIniFile ini;
    ini.LoadFromText(fuzz::InputText(data, size));
    const TViewerSettings settings = ReadViewerSettings(ini);
    fuzz::Check(settings.PortNumber >= 1);
    sockaddr_in address{};
    fuzz::Check(ParseAddress(settings.ServerAddress, settings.PortNumber, address));
    fuzz::Check(AccessKeyFromText(settings.AccessKey).value_or("") == settings.AccessKey);
    return 0;
}
