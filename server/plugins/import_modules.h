// The import modules the operator opens from the menu: each is loaded for one modal window
// and unloaded when the window closes. A missing module or entry does nothing.
#pragma once

#include "server/plugins/vexa_plugin_abi.h"

#include <filesystem>
#include <string_view>

namespace vexa {

// Below the installation folder.
inline constexpr const char* SetloomFile = "Utilites/Setloom.so";
inline constexpr const char* MemloomFile = "Utilites/Memloom.so";

// Loads the library, calls Module_ShowWindow(language, procA, procB) when it is exported
// and unloads the library again. language is UTF-8 (TSettings::LngName). Returns whether
// the window was shown. Runs on the thread that shows windows; the callbacks run meanwhile
// and take TablesLock themselves, so the caller must not hold it.
bool LoadUniversalModule(const std::filesystem::path& path, std::string_view language,
                         TVexaProc procA, TVexaProc procB);

// Menu "Загрузка файла конфигурации": Setloom with CheckPorts and AddEthConnection.
bool ShowConfigurationImport(std::string_view language);
// Menu "Загрузка" under "Описание соединений": Memloom with SetConnectionInfo.
bool ShowNotesImport(std::string_view language);

} // namespace vexa
