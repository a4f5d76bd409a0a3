// Plug-ins and import modules loaded by path: one owner per loaded library, unloaded when
// the owner goes. Never searches the library path: a bare file name means the current folder.
#pragma once

#include <filesystem>
#include <string>
#include <type_traits>

namespace vexa {

class TDynamicLibrary {
  public:
    TDynamicLibrary() = default;
    // Loads at once; Loaded() and LastError() tell how it went.
    explicit TDynamicLibrary(const std::filesystem::path& path) { Load(path); }
    ~TDynamicLibrary() { Unload(); }

    TDynamicLibrary(TDynamicLibrary&& other) noexcept;
    TDynamicLibrary& operator=(TDynamicLibrary&& other) noexcept;
    TDynamicLibrary(const TDynamicLibrary&) = delete;
    TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

    // Unloads what was loaded before, then loads the file with every symbol bound now
    // (a library with unresolved references fails here, not at its first call) and kept
    // private to this library.
    bool Load(const std::filesystem::path& path);
    void Unload();
    bool Loaded() const { return Handle != nullptr; }

    // The exported entry point of that name as a function pointer, or nullptr when the
    // library does not export it (or nothing is loaded). The caller names the type; the
    // library is trusted to define it with that signature.
    template <typename T>
    T Symbol(const char* name) {
        static_assert(std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>,
                      "Symbol<T> wants a function pointer type");
        return reinterpret_cast<T>(RawSymbol(name));
    }
    void* RawSymbol(const char* name);

    // Why the last Load or Symbol failed (as dlerror reports it); empty after a success.
    const std::string& LastError() const { return ErrorText; }

  private:
    void* Handle = nullptr;
    std::string ErrorText;
};

} // namespace vexa
