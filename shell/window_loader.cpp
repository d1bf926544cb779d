#include "shell/window_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace shell {

namespace {

constexpr const char* MODULE_NAME = "libvantelo_window.so";

// Next to the executable (a build tree), or in the installed module folder beside its bin folder.
fs::path find_module() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return MODULE_NAME;
    const fs::path dir = exe.parent_path();
    for (const fs::path& candidate : {dir / MODULE_NAME, dir.parent_path() / VANTELO_MODULE_DIR / MODULE_NAME})
        if (fs::exists(candidate, ec)) return candidate;
    return dir / MODULE_NAME;
}

}  // namespace

int load_and_run_window(int argc, char** argv) {
    const fs::path module = find_module();
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "vantelo: the desktop window cannot be loaded (%s); 'vantelo receive' and 'vantelo send' still work\n",
                     dlerror());
        return 2;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "vantelo_run_window"));
    if (!entry) {
        std::fprintf(stderr, "vantelo: %s is not the desktop window's module\n", module.c_str());
        return 2;
    }
    // Never unloaded: the toolkit's threads and exit handlers may outlive the call.
    return entry(argc, argv);
}

}  // namespace shell
