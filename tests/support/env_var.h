// Sets (or, with nullopt, unsets) an environment variable for one scope and restores it afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/system.h"

namespace test {

// The variable naming the folder that holds Vantelo's per-user data folder here.
#ifdef _WIN32
inline constexpr const char* DATA_HOME = "APPDATA";
#else
inline constexpr const char* DATA_HOME = "XDG_CONFIG_HOME";
#endif

// Sets an environment variable for the rest of the test program (UTF-8, as the platform layer reads it).
inline void set_env(const char* name, const std::string& value) { platform::set_environment(name, value); }

class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (std::getenv(name)) old_ = platform::environment(name);
        set(value);
    }
    ~EnvVar() { set(old_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    void set(const std::optional<std::string>& v) { platform::set_environment(name_, v); }
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace test
