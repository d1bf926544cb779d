#include "phone_tunnel/lifeline.h"

#include <fstream>

#include "core/data_dir.h"
#include "platform/process.h"
#include "platform/system.h"

namespace phone_tunnel {

namespace {

std::filesystem::path record_path() { return core::app_data_dir() / "tunnel.pid"; }

}  // namespace

void record_tool(int pid) {
    try {
        std::ofstream(record_path(), std::ios::trunc) << pid << "\n";
    } catch (...) {
        // Without a record only the lifeline guards; never a reason to fail a start.
    }
}

void forget_tool() {
    std::error_code ec;
    std::filesystem::remove(record_path(), ec);
}

void end_leftover_tool() {
    int pid = 0;
    {
        std::ifstream f(record_path());
        if (!(f >> pid) || pid <= 1) return forget_tool();
    }
    // Only a tunnel run of the tool: the id may belong to something else by now.
    if (pid == platform::process_id() || !platform::process_started_with(pid, {"tunnel", "--url"}))
        return forget_tool();
    platform::end_process_group(pid, 2000);
    forget_tool();
}

}  // namespace phone_tunnel
