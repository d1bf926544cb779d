// The verbs of the command line.
#pragma once

namespace cli {
int receive_command(int argc, char** argv);
int send_command(int argc, char** argv);
int nearby_command(int argc, char** argv);
}  // namespace cli
