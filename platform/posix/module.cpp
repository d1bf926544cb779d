/*
 * Finds this program's own file and loads shared libraries with dlopen, looking up their exports
 * with dlsym.
 */
#include "platform/module.h"

#include <dlfcn.h>

#include <stdexcept>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

namespace fs = std::filesystem;

namespace platform {

fs::path executable_path() {
    std::error_code ec;
#ifdef __APPLE__
    std::uint32_t size = 0;
    // The call with a size of 0 fails but stores the needed length; one byte more guarantees a
    // terminating null.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    const fs::path exe = fs::canonical(buf.data(), ec);
#else
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
#endif
    return ec ? fs::path() : exe;
}

// RTLD_NOW resolves every symbol at load, so a missing one fails here instead of at the first
// call. dlerror gives the system's reason.
Module::Module(const fs::path& path) : _handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!_handle) {
        const char* why = ::dlerror();
        throw std::runtime_error(why ? why : path.string() + ": cannot be loaded");
    }
}

void* Module::function(const char* name) const { return ::dlsym(_handle, name); }

}  // namespace platform
