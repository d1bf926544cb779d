#include "shell/window_loader.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/module.h"

namespace fs = std::filesystem;

namespace shell {

namespace {

// The module's file name as the build made it (libvantelo_window.so on Linux).
constexpr const char* MODULE_NAME = VANTELO_WINDOW_MODULE;

// Next to the executable (a build tree), or in the installed module folder beside its bin folder.
fs::path find_module() {
    const fs::path exe = platform::executable_path();
    if (exe.empty()) return MODULE_NAME;
    const fs::path dir = exe.parent_path();
    std::error_code ec;
    for (const fs::path& candidate : {dir / MODULE_NAME, dir.parent_path() / VANTELO_MODULE_DIR / MODULE_NAME})
        if (fs::exists(candidate, ec)) return candidate;
    return dir / MODULE_NAME;
}

}  // namespace

int load_and_run_window(int argc, char** argv) {
    const fs::path path = find_module();
    void* entry = nullptr;
    try {
        entry = platform::Module(path).function("vantelo_run_window");
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "vantelo: the desktop window cannot be loaded (%s); 'vantelo receive' and 'vantelo send' still work\n",
                     e.what());
        return 2;
    }
    if (!entry) {
        std::fprintf(stderr, "vantelo: %s is not the desktop window's module\n", path.string().c_str());
        return 2;
    }
    using Entry = int (*)(int, char**);
    return reinterpret_cast<Entry>(entry)(argc, argv);
}

}  // namespace shell
