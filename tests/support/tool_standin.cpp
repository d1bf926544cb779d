// A stand-in for an external tool where no shell runs scripts (Windows): it runs the script kept at
// its own path without ".exe", written in the few shell lines that the tests' tools use:
//   echo $$ > 'FILE'   echo $$ >> 'FILE'        its process id into FILE (replaced or appended)
//   echo 'TEXT'        echo 'TEXT' >&2          a line on standard output or error
//   while [ ! -f 'FILE' ]; do sleep S; done     waits until FILE exists
//   sleep S            exec sleep S             sleeps S seconds
//   exit N
// Any other line ends it with 99 and says which, so a test that needs more fails plainly.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/system.h"

namespace {

void say(std::FILE* to, const std::string& line) {
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
}

void sleep_seconds(const std::string& s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(s)));
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = platform::utf8_arguments(argc, argv);
    std::filesystem::path script = platform::path_from_utf8(args.at(0));
    script.replace_extension();
    // Read whole at once, so the test may write the next tool's script while this one still runs.
    std::vector<std::string> lines;
    {
        std::ifstream in(script, std::ios::binary);
        if (!in) {
            say(stderr, "no script at " + platform::utf8_of(script));
            return 99;
        }
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    const std::regex pid_line(R"(echo \$\$ (>>?) '([^']*)')"), echo(R"(echo '([^']*)'( >&2)?)"),
        wait(R"(while \[ ! -f '([^']*)' \]; do sleep ([0-9.]+); done)"), sleep(R"((?:exec )?sleep ([0-9.]+))"),
        exit_line(R"(exit ([0-9]+))");
    std::smatch m;
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (std::regex_match(line, m, pid_line)) {
            const auto mode = m[1] == ">>" ? std::ios::app : std::ios::trunc;
            std::ofstream(platform::path_from_utf8(m[2].str()), std::ios::binary | mode)
                << platform::process_id() << "\n";
        } else if (std::regex_match(line, m, echo)) {
            say(m[2].matched ? stderr : stdout, m[1]);
        } else if (std::regex_match(line, m, wait)) {
            while (!std::filesystem::exists(platform::path_from_utf8(m[1].str()))) sleep_seconds(m[2]);
        } else if (std::regex_match(line, m, sleep)) {
            sleep_seconds(m[1]);
        } else if (std::regex_match(line, m, exit_line)) {
            return std::stoi(m[1]);
        } else {
            say(stderr, "cannot run: " + line);
            return 99;
        }
    }
    return 0;
}
