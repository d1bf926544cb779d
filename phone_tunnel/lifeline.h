// Keeping the tunnel tool from outliving Vantelo. If Vantelo is killed or crashes with a remote link
// open, the tool would go on forwarding the public address to the phone port, and the next run's
// phone server (same key) would make the old link live again unseen. So the tool runs as a child with
// a lifeline (platform::ChildProcess: it ends when Vantelo ends), and its process id is recorded in
// the data folder: the next start ends a tool left from a run that could not (a kill -9 on a system
// without the parent-death signal).
#pragma once

namespace phone_tunnel {

// The record of a running tool: written after a start, removed after a stop.
void record_tool(int pid);
void forget_tool();

// Ends a tool that an earlier run recorded and left running (only a process whose command line is a
// tunnel run, so a reused process id is never hit).
void end_leftover_tool();

}  // namespace phone_tunnel
