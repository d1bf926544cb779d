/*
 * Starts and controls child processes, reads their output, and looks up or ends other processes by
 * id. ChildProcess builds a command line with quoted, gives the child NUL or a pipe's write end as
 * its standard handles, and keeps the job and process handles in Handle owners. A captured pipe's
 * read end goes to a shared ChildOutput, whose read_line turns the bytes into lines. Destroying a
 * ChildProcess kills its job if it still runs, then waits for the process to end.
 */
#include "platform/process.h"

#include <winternl.h>

#include <iterator>
#include <system_error>
#include <vector>

#include "platform/win32/win32.h"

// Children are started suspended, put into a Job Object of their own that kills its processes when
// its last handle closes (only this process holds one, and the system closes it when this process
// ends in any way), then resumed: nothing the child starts can escape the job before it is in it.
// The child inherits exactly its standard handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a socket or
// file that another thread has open meanwhile is not kept open by it.

namespace platform {

namespace {

using win32::widen;

// Owns a handle; INVALID_HANDLE_VALUE and null are both "none", as Win32 uses either.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    // Storing null for either kind of "none" means close() and every check only have to test h
    // against null.
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
    // The handle already held is closed before taking the other's; the self-check keeps a
    // self-move from closing the very handle it would then keep.
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            close();
            h = o.h;
            o.h = nullptr;
        }
        return *this;
    }
    ~Handle() { close(); }
    void close() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
};

// Each failing start step ends here; the Handles already made are closed by their destructors as
// the exception unwinds.
[[noreturn]] void fail_start(DWORD code) {
    throw std::system_error(static_cast<int>(code), std::system_category(), win32::error_text(code));
}

// One argument as the C runtime's command-line splitting reads it back: quoted when it holds blanks
// or quotes, backslashes doubled only where they come before a quote.
std::wstring quoted(const std::wstring& arg) {
    // An empty argument is still quoted, as "", so that it stays one argument instead of
    // vanishing.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Each pass takes one run of backslashes and the character after it. For a\"b the single
    // backslash comes before a quote, so it is written as three backslashes and the quote, giving
    // "a\\\"b", which reads back as a\"b.
    for (std::size_t i = 0;; ++i) {
        std::size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') ++i, ++slashes;
        if (i == arg.size()) {
            out.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            out.append(slashes * 2 + 1, L'\\');
        } else {
            out.append(slashes, L'\\');
        }
        out.push_back(arg[i]);
    }
    out.push_back(L'"');
    return out;
}

}  // namespace

// pending holds bytes read but not yet returned as lines; ended is set once a read fails or
// returns nothing.
struct ChildOutput::Impl {
    Handle pipe;
    std::string pending;
    bool ended = false;
};

ChildOutput::ChildOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildOutput::~ChildOutput() = default;

// Blocks until a full line or the end of output. It returns false only when the output has ended
// and nothing is pending; a last line without a newline is returned as it stands.
bool ChildOutput::read_line(std::string& line) {
    for (;;) {
        if (const auto nl = impl_->pending.find('\n'); nl != std::string::npos) {
            // A Windows program's text output ends its lines with "\r\n".
            line = impl_->pending.substr(0, nl > 0 && impl_->pending[nl - 1] == '\r' ? nl - 1 : nl);
            impl_->pending.erase(0, nl + 1);
            return true;
        }
        if (impl_->ended) {
            if (impl_->pending.empty()) return false;
            line = std::move(impl_->pending);
            impl_->pending.clear();
            return true;
        }
        char buf[4096];
        DWORD n = 0;
        // Fails (ERROR_BROKEN_PIPE) once every writer has closed its end.
        if (!ReadFile(impl_->pipe.h, buf, sizeof buf, &n, nullptr) || n == 0) impl_->ended = true;
        impl_->pending.append(buf, n);
    }
}

struct ChildProcess::Impl {
    Handle job;
    Handle process;
    DWORD id = 0;
    std::shared_ptr<ChildOutput> output;
};

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args, Output output)
    : impl_(std::make_unique<Impl>()) {
    // The handle list only accepts inheritable handles, so NUL and the pipe are opened as
    // inheritable.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                          nullptr));
    Handle out;
    if (output == Output::capture) {
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) fail_start(GetLastError());
        auto pipe = std::make_unique<ChildOutput::Impl>();
        pipe->pipe = Handle(read_end);
        out = Handle(write_end);
        // Only the child's end is inherited.
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        impl_->output = std::make_shared<ChildOutput>(std::move(pipe));
    } else {
        out = Handle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                 0, nullptr));
    }
    if (!in.h || !out.h) fail_start(GetLastError());

    impl_->job = Handle(CreateJobObjectW(nullptr, nullptr));
    if (!impl_->job.h) fail_start(GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(impl_->job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        fail_start(GetLastError());

    HANDLE inherited[] = {in.h, out.h};
    SIZE_T size = 0;
    // This first call only reports the size the list needs; it fails by design, so its result is
    // not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) fail_start(GetLastError());
    // Deletes the list on every way out, including a throw; declared after storage, it is
    // destroyed before that memory is freed.
    struct ListDone {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~ListDone() { DeleteProcThreadAttributeList(a); }
    } list_done{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
        fail_start(GetLastError());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.h;
    si.StartupInfo.hStdOutput = out.h;
    // Standard error shares the output handle, so captured output holds both streams, interleaved.
    si.StartupInfo.hStdError = out.h;
    si.lpAttributeList = attrs;

    // The program is given as the application name too, so it is not looked up on the search path;
    // its quoted name only serves as the child's first argument.
    std::wstring command = quoted(program.native());
    for (const auto& a : args) command += L" " + quoted(widen(a));
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &si.StartupInfo, &pi))
        fail_start(GetLastError());
    impl_->process = Handle(pi.hProcess);
    // When the constructor returns, thread and the parent's copies of in and out close; without
    // closing out, the pipe would never end and read_line would wait forever.
    Handle thread(pi.hThread);
    impl_->id = pi.dwProcessId;
    if (!AssignProcessToJobObject(impl_->job.h, pi.hProcess)) {
        const DWORD e = GetLastError();
        // The child is still suspended and not in the job, so it is ended here rather than left
        // behind.
        TerminateProcess(pi.hProcess, 1);
        fail_start(e);
    }
    ResumeThread(thread.h);
}

ChildProcess::~ChildProcess() {
    if (running()) kill();
    wait();
}

int ChildProcess::id() const { return static_cast<int>(impl_->id); }

std::shared_ptr<ChildOutput> ChildProcess::output() const { return impl_->output; }

bool ChildProcess::running() { return WaitForSingleObject(impl_->process.h, 0) == WAIT_TIMEOUT; }

// There is no gentler way to end a child here: it ends the whole job at once, including anything
// the child started.
void ChildProcess::request_end() { kill(); }

void ChildProcess::kill() { TerminateJobObject(impl_->job.h, 1); }

void ChildProcess::wait() { WaitForSingleObject(impl_->process.h, INFINITE); }

std::filesystem::path find_on_search_path(const std::string& name) {
    wchar_t buf[MAX_PATH * 4];
    // SearchPathW adds .exe only when the name has no extension. When the buffer is too small it
    // returns the size it needs, which the check below turns into an empty path.
    const DWORD n = SearchPathW(nullptr, widen(name).c_str(), L".exe", static_cast<DWORD>(std::size(buf)), buf, nullptr);
    return n > 0 && n < std::size(buf) ? std::filesystem::path(std::wstring(buf, n)) : std::filesystem::path();
}

// Looks for the quoted arguments, joined by single spaces, anywhere in the process's command line:
// {"--port", "80"} matches when it holds --port 80. A process that cannot be opened or queried
// counts as not matching.
bool process_started_with(int pid, const std::vector<std::string>& args) {
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h.h) return false;
    // ProcessCommandLineInformation (Windows 8.1 and later): the command line as a UNICODE_STRING.
    constexpr auto COMMAND_LINE = static_cast<PROCESSINFOCLASS>(60);
    ULONG size = 0;
    // A first call with no buffer only reports the size needed.
    NtQueryInformationProcess(h.h, COMMAND_LINE, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<char> buf(size);
    if (NtQueryInformationProcess(h.h, COMMAND_LINE, buf.data(), size, &size) < 0) return false;
    const auto* line = reinterpret_cast<const UNICODE_STRING*>(buf.data());
    // Length counts bytes, not characters.
    const std::wstring all(line->Buffer, line->Length / sizeof(wchar_t));
    std::wstring row;
    for (const auto& a : args) row += (row.empty() ? L"" : L" ") + quoted(widen(a));
    return all.find(row) != std::wstring::npos;
}

// grace_ms is not used: the process is ended at once, without its children, and the wait for it is
// capped at five seconds.
void end_process_group(int pid, int /*grace_ms*/) {
    Handle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!h.h) return;
    TerminateProcess(h.h, 1);
    WaitForSingleObject(h.h, 5000);
}

std::filesystem::path executable_dir() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    // An empty path when the name cannot be fetched.
    return n ? std::filesystem::path(std::wstring(buf, n)).parent_path() : std::filesystem::path();
}

// Does nothing on this platform.
void make_executable(const std::filesystem::path&) {}

}  // namespace platform
