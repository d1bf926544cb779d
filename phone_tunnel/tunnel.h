// PhoneTunnel: runs cloudflared in quick-tunnel mode towards a local port and captures the public
// HTTPS address it prints, so a phone on another network can reach the phone upload page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "phone_tunnel/find.h"

namespace phone_tunnel {

inline constexpr auto DEFAULT_TIMEOUT = std::chrono::seconds(45);
inline constexpr auto POLL_INTERVAL = std::chrono::milliseconds(300);
inline constexpr auto STOP_GRACE = std::chrono::seconds(5);

// The first tunnel address in `line`: "https://", lowercase letters, digits and "-", then "." and
// the quick-tunnel domain. Capital letters are not recognised.
std::optional<std::string> match_tunnel_address(const std::string& line);

class PhoneTunnel {
public:
    using OnLog = std::function<void(const std::string& line)>;
    using Finder = std::function<std::optional<std::string>()>;

    // Starts nothing. `find` locates the tool (find_cloudflared unless a test supplies its own).
    explicit PhoneTunnel(int port, OnLog on_log = nullptr, Finder find = nullptr);
    ~PhoneTunnel();  // stops the tool
    PhoneTunnel(const PhoneTunnel&) = delete;
    PhoneTunnel& operator=(const PhoneTunnel&) = delete;

    // Runs "TOOL tunnel --url http://127.0.0.1:PORT --no-autoupdate" with its standard output and
    // error merged and read line by line on a background thread (each line, trailing white space
    // removed, goes to `on_log`). Returns the first address seen within `timeout`, polling every
    // 0.3 s, or absent with error() set: "cloudflared bulunamadi", the system's error text,
    // "cloudflared beklenmedik sekilde kapandi" (the tool ended first) or "adres zaman asimina
    // ugradi" (the tool has then been stopped). Blocks its caller meanwhile. One start per object.
    std::optional<std::string> start(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Asks the tool to end, kills it after STOP_GRACE, and forgets the address. Harmless when idle.
    // May be called from another thread while start() waits: start() then gives up at once with
    // "cloudflared beklenmedik sekilde kapandi".
    void stop();

    std::optional<std::string> url() const;
    std::optional<std::string> error() const;
    int port() const { return port_; }

private:
    struct Impl;
    int port_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace phone_tunnel
