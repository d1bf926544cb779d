// This machine's local and public IPv4 addresses.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace core {

// The address of the interface that reaches the address probe (a numeric IPv4 address; empty
// means the build-time setting); "127.0.0.1" on any failure.
std::string get_local_ip(const std::string& probe = "");

// The first answer with exactly three dots from the echo services (6 s each), or absent.
// Empty `services` means the three build-time settings; `timeout` bounds each request. Once
// `*cancel` is true the lookup ends within a fraction of a second, absent.
std::optional<std::string> get_public_ip(const std::vector<std::string>& services = {},
                                         std::chrono::milliseconds timeout = std::chrono::seconds(6),
                                         const std::atomic<bool>* cancel = nullptr);

}  // namespace core
