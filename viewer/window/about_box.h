// "О программе...": the about box comes from the optional Glintpane library beside the
// program. Without the library, or without its entry point, nothing happens.
#pragma once

#include <filesystem>

class QWidget;

namespace vexa {

// The library's entry point: the window's position and size, the program's name, version
// and maker, as UTF-8 texts.
using TShowAboutDialog = void (*)(int left, int top, int width, int height, const char* name,
                                  const char* version, const char* maker);

inline constexpr const char* AboutLibraryName = "Glintpane.so";
inline constexpr const char* AboutFunctionName = "ShowAboutDialog";

// Loads folder/Glintpane.so and calls its ShowAboutDialog for the window; false when the
// library or the function is missing (nothing is shown then).
bool ShowAbout(const QWidget& window, const std::filesystem::path& folder);

} // namespace vexa
