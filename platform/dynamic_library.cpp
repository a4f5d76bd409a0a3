// dlopen/dlsym/dlclose behind TDynamicLibrary. dlerror() text is per thread and cleared by
// reading it, so it is read right after the call that failed.
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <utility>

namespace vexa {
namespace {

std::string TakeDlError(const char* fallback) {
    const char* text = ::dlerror();
    return text ? std::string(text) : std::string(fallback);
}

} // namespace

TDynamicLibrary::TDynamicLibrary(TDynamicLibrary&& other) noexcept
    : Handle(std::exchange(other.Handle, nullptr)), ErrorText(std::move(other.ErrorText)) {}

TDynamicLibrary& TDynamicLibrary::operator=(TDynamicLibrary&& other) noexcept {
    if (this != &other) {
        Unload();
        Handle = std::exchange(other.Handle, nullptr);
        ErrorText = std::move(other.ErrorText);
    }
    return *this;
}

bool TDynamicLibrary::Load(const std::filesystem::path& path) {
    Unload();
    ErrorText.clear();
    if (path.empty()) {
        ErrorText = "no library file given";
        return false;
    }
    // dlopen searches LD_LIBRARY_PATH and the system folders for a name without a '/';
    // a plug-in must come from the file we name, not from wherever a search finds one.
    std::filesystem::path file = path;
    if (!file.has_parent_path()) {
        file = std::filesystem::path(".") / file;
    }
    ::dlerror();
    Handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Handle) {
        ErrorText = TakeDlError("the library could not be loaded");
        return false;
    }
    return true;
}

void TDynamicLibrary::Unload() {
    if (Handle) {
        ::dlclose(Handle);
        Handle = nullptr;
    }
}

void* TDynamicLibrary::RawSymbol(const char* name) {
    if (!Handle) {
        ErrorText = "no library is loaded";
        return nullptr;
    }
    if (!name || !*name) {
        ErrorText = "no entry point name given";
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(Handle, name);
    if (!symbol) {
        ErrorText = TakeDlError("the entry point is not exported");
        return nullptr;
    }
    ErrorText.clear();
    return symbol;
}

} // namespace vexa
