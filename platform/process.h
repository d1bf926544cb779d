// Child processes that never outlive Vantelo, and the few questions asked about other processes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The child's standard output and error, merged, read line by line. Shared, so a reader thread may go
// on reading after the process object is gone; it sees the end once the child and everything it
// started have closed their ends.
class ChildOutput {
public:
    struct Impl;
    explicit ChildOutput(std::unique_ptr<Impl> impl);
    ~ChildOutput();
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;
    // The next line without its line break; false at the end of the output.
    bool read_line(std::string& line);

private:
    std::unique_ptr<Impl> impl_;
};

// A program started with an empty standard input, and its output captured (ChildOutput) or
// discarded. It runs with a lifeline: when Vantelo ends, however it ends (a crash, a kill -9, a
// closed console), so does the child and what it started. On Linux the parent-death signal, set from
// a thread that lives as long as the process, and a process group of its own; on Windows a Job Object
// that kills its processes when its last handle closes, which the system does for a killed process.
// The child inherits no handle or descriptor but its standard ones.
class ChildProcess {
public:
    enum class Output { capture, discard };
    // Starts `program` (a path) with `args`. Throws std::system_error (the system's reason) when it
    // cannot be started.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args, Output output);
    ~ChildProcess();  // kills the child if it still runs, and reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int id() const;
    // Null when the output is discarded.
    std::shared_ptr<ChildOutput> output() const;
    bool running();
    // Asks the child and what it started to end: SIGTERM to its group. Windows has no such request
    // for a program without a console window: there they are ended at once.
    void request_end();
    // Ends the child and what it started at once.
    void kill();
    void wait();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The program `name` as the executable search path finds it; empty when it does not.
std::filesystem::path find_on_search_path(const std::string& name);

// Whether the process `pid` was started with `args` in a row among its arguments; false when it is
// gone. When the system does not tell: true on POSIX systems without /proc (as it was before they were
// asked), false on Windows (where the Job Object leaves no child behind to be ended).
bool process_started_with(int pid, const std::vector<std::string>& args);

// Ends the process `pid` and its group when it leads one: a request to end, then after `grace_ms`
// (checked every 50 ms) a kill if anything of it still runs. On Windows, a kill at once.
void end_process_group(int pid, int grace_ms);

// The folder holding this program; empty when the system does not tell.
std::filesystem::path executable_dir();

// Makes the file at `path` executable for everyone (mode 0755) when this user may not run it yet;
// nothing on Windows, where running does not depend on a mode.
void make_executable(const std::filesystem::path& path);

}  // namespace platform
