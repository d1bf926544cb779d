// Code loaded at run time: a module (a shared library: .so, .dylib, .dll) and its exported functions,
// found beside this program.
#pragma once

#include <filesystem>

// Marks a function a module exports by name for Module::function.
#ifdef _WIN32
#define VANTELO_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define VANTELO_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace platform {

// The running program's own file, links resolved; empty when the system does not tell.
std::filesystem::path executable_path();

// A loaded module. It is never unloaded: what its code starts (threads, exit handlers) may outlive
// any caller. On Windows the libraries it needs are looked for in its own folder first.
class Module {
public:
    // Loads the module at `path`, its symbols kept to itself; throws std::runtime_error naming the
    // file and the system's reason when it cannot be loaded.
    explicit Module(const std::filesystem::path& path);

    // The address of the exported function `name` (see VANTELO_MODULE_EXPORT); null when there is none.
    void* function(const char* name) const;

private:
    void* _handle;
};

}  // namespace platform
