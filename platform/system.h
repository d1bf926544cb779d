// Small facts about this machine and its processes.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// This computer's name as the network knows it; empty when the system does not tell.
std::string host_name();

// The program's arguments (argv[0] first) in UTF-8. On Windows argv holds them in the ANSI code page,
// where a Turkish name would not survive: there they are taken from the system's wide command line.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The environment variable `name` in UTF-8 ("" when it is not set), and setting or (nullopt) removing
// one. Windows keeps the environment in UTF-16; its narrow copy is in the ANSI code page.
std::string environment(const char* name);
void set_environment(const char* name, const std::optional<std::string>& value);

// `t` in this machine's time zone.
std::tm local_time(std::time_t t);

// This process's id, and whether the process `pid` still runs (one that we may not signal does).
int process_id();
bool process_alive(int pid);

}  // namespace platform
