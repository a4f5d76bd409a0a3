// Loading an import module for the duration of one window.
#include "server/plugins/import_modules.h"

#include "platform/codepage.h"
#include "platform/dynamic_library.h"
#include "platform/paths.h"
#include "server/plugins/import_callbacks.h"

#include <string>

namespace vexa {

bool LoadUniversalModule(const std::filesystem::path& path, std::string_view language,
                         TVexaProc procA, TVexaProc procB) {
    bool shown = false;
    try {
        TDynamicLibrary library;
        if (!library.Load(path)) {
            return false;
        }
        const auto show = library.Symbol<TVexaModuleShowWindow>("Module_ShowWindow");
        if (!show) {
            return false;
        }
        const std::u16string languageText = Utf8ToUtf16(language);
        shown = true;
        show(languageText.c_str(), procA, procB);
    } catch (...) {
        // Nothing escapes to the menu handler; a module that threw has closed its window.
    }
    return shown;
}

bool ShowConfigurationImport(std::string_view language) {
    return LoadUniversalModule(Paths().Join(SetloomFile), language, CheckPortsProc(),
                               AddEthConnectionProc());
}

bool ShowNotesImport(std::string_view language) {
    return LoadUniversalModule(Paths().Join(MemloomFile), language, SetConnectionInfoProc(),
                               nullptr);
}

} // namespace vexa
