// Small facts about this machine and its processes.
#pragma once

#include <ctime>
#include <string>

namespace platform {

// This computer's name as the network knows it; empty when the system does not tell.
std::string host_name();

// `t` in this machine's time zone.
std::tm local_time(std::time_t t);

// This process's id, and whether the process `pid` still runs (one that we may not signal does).
int process_id();
bool process_alive(int pid);

}  // namespace platform
