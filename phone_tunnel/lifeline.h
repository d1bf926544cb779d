// Keeping the tunnel tool from outliving Vantelo. If Vantelo is killed or crashes with a remote link
// open, the tool would go on forwarding the public address to the phone port, and the next run's
// phone server (same key) would make the old link live again unseen. So the tool:
// - is started from one thread that lives as long as the process, with the parent-death signal set
//   (Linux ties that signal to the thread that forked, so a short-lived thread would not do);
// - runs in a process group of its own, so ending it ends whatever it started;
// - has its process id recorded in the data folder; the next start ends a tool left from a run that
//   could not (a kill -9 on a system without the parent-death signal, a reboot of the data folder).
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace phone_tunnel {

// Runs `spawn` on the process-long launcher thread and returns its result; exceptions travel back.
pid_t spawn_on_launcher(const std::function<pid_t()>& spawn);

// In the child, between fork and exec: default dispositions and an empty signal mask, own process
// group, and SIGTERM when the launcher thread (and so Vantelo) goes away; exits at once if Vantelo is
// already gone.
void child_lifeline(pid_t parent);

// The record of a running tool: written after a start, removed after a stop.
void record_tool(pid_t pid);
void forget_tool();

// Ends a tool that an earlier run recorded and left running (only a process whose command line is a
// tunnel run, so a reused process id is never hit).
void end_leftover_tool();

// Ends a process group: SIGTERM, then SIGKILL after `grace_ms` if anything of it still runs.
void end_group(pid_t pid, int grace_ms);

}  // namespace phone_tunnel
