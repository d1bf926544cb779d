/*
 * POSIX answers to the small questions of system.h, each one or two system or C library calls,
 * giving an empty string where the system tells nothing.
 */
#include "platform/system.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace platform {

std::string host_name() {
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed buffer is never handed to gethostname, so a truncated name still
    // ends in a null.
    if (::gethostname(host, sizeof host - 1) != 0) return "";
    return host;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void set_environment(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

int process_id() { return static_cast<int>(::getpid()); }

// Signal 0 only tests existence: EPERM means the process runs under another user, so only ESRCH
// counts as gone.
bool process_alive(int pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

}  // namespace platform
