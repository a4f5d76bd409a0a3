/*
 * Opens the about box from a library loaded at run time. It loads the library from the program's
 * folder, looks up its entry point, calls it with the window's frame geometry and the program's
 * name, version and maker, then unloads it.
 */
#include "viewer/window/about_box.h"

#include "common/version.h"

#include <QWidget>
#include <dlfcn.h>

namespace vexa {

namespace {
constexpr const char* ProgramName = "Vexa Viewer";
constexpr const char* ProgramMaker = "Vexa";
} // namespace

bool ShowAbout(const QWidget& window, const std::filesystem::path& folder) {
    const std::filesystem::path library = folder / AboutLibraryName;
    // RTLD_NOW resolves every symbol at load, so a library with unresolved ones fails here.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        return false;
    }
    const auto show =
        reinterpret_cast<TShowAboutDialog>(::dlsym(handle, AboutFunctionName)); // NOLINT
    if (show) {
        const QRect frame = window.frameGeometry();
        show(frame.left(), frame.top(), frame.width(), frame.height(), ProgramName, VexaVersion,
             ProgramMaker);
    }
    ::dlclose(handle);
    return show != nullptr;
}

} // namespace vexa
