// A tool program that a test writes, in a few shell lines: a script on POSIX systems; on Windows,
// where a script is no program, the same lines beside a copy of the stand-in that runs them
// (tool_standin.cpp, built beside the tests as TEST_TOOL_NAME).
#pragma once

#include <filesystem>
#include <string>

#include "support/files.h"
#ifdef _WIN32
#include "platform/process.h"
#endif

namespace test {

// The program to run for the tool written at `at`.
inline std::filesystem::path tool_program(const std::filesystem::path& at) {
#ifdef _WIN32
    std::filesystem::path program = at;
    program += ".exe";
    return program;
#else
    return at;
#endif
}

// Writes the tool at `at` and returns the program to run.
inline std::filesystem::path write_tool_script(const std::filesystem::path& at, const std::string& lines) {
    const std::filesystem::path program = tool_program(at);
#ifdef _WIN32
    write_file(at, lines);
    // Copied once: a copy that still runs cannot be replaced, and the script alone changes.
    if (!std::filesystem::exists(program))
        std::filesystem::copy_file(platform::executable_dir() / TEST_TOOL_NAME, program);
    return program;
#else
    write_executable(at, "#!/bin/sh\n" + lines);
    return program;
#endif
}

}  // namespace test
