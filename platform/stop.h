// Stop requests to the command line: Ctrl-C, termination and hang-up (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT; on Windows Ctrl-C, Ctrl-Break and closing the console window), and a request from inside.
#pragma once

namespace platform {

// Takes over the stop requests so that wait_for_stop receives them instead of the process dying.
// Called once, before any thread starts (threads started later inherit the arrangement).
void catch_stop_requests();

// Blocks until a stop request arrives.
void wait_for_stop();

// Delivers a stop request to this process, as if from outside.
void request_stop();

}  // namespace platform
