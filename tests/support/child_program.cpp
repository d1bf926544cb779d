// The child of the platform layer's child-process tests, built for each system the tests run on:
//   test_child echo ARG...      each argument on a line of its own, alternately on standard output and error
//   test_child sleep            its process id, then a sleep (ten minutes at most)
//   test_child parent PROGRAM   starts "PROGRAM sleep" as its child, prints "child " and that child's id,
//                               then sleeps
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

void say(std::FILE* to, const std::string& line) {
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
}

void sleep_long() { std::this_thread::sleep_for(std::chrono::minutes(10)); }

}  // namespace

int main(int argc, char** argv) {
    const auto args = platform::utf8_arguments(argc, argv);
    const std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "echo") {
        for (std::size_t i = 2; i < args.size(); ++i) say(i % 2 ? stderr : stdout, args[i]);
        return 0;
    }
    if (mode == "sleep") {
        say(stdout, std::to_string(platform::process_id()));
        sleep_long();
        return 0;
    }
    if (mode == "parent" && args.size() == 3) {
        platform::ChildProcess child(platform::path_from_utf8(args[2]), {"sleep"},
                                     platform::ChildProcess::Output::capture);
        std::string id;
        if (!child.output()->read_line(id)) return 1;
        say(stdout, "child " + id);
        sleep_long();
        return 0;
    }
    return 2;
}
