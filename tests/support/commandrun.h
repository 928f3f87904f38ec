#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// How to run a short-lived command.
struct CommandSpec {
    std::vector<std::string> args;  // after the program's own name
    // Changes to the environment: "NAME=VALUE" sets, "NAME" alone removes.
    std::vector<std::string> env;
    std::string input;  // written to its standard input, which is then closed
    // Standard output or error on a pseudo-terminal instead of a pipe. The terminal's output
    // processing turns "\n" into "\r\n" there.
    bool stdoutTerminal = false;
    bool stderrTerminal = false;
    // Both on one pseudo-terminal, as in a terminal window; all of it comes back in `out`.
    bool oneTerminal = false;
    std::chrono::milliseconds limit{20000};  // killed after this
    // When not empty: SIGINT is sent once, as soon as standard output (or, with one terminal,
    // the terminal) holds this text.
    std::string interruptWhenOutHolds;
};

struct CommandResult {
    int status = -1;  // exit status, or minus the signal that ended it
    std::string out;
    std::string err;
    bool timedOut = false;
};

// Runs `program` to its end (or its limit) and returns what it wrote.
CommandResult runCommand(const std::string& program, const CommandSpec& spec);

}  // namespace testing_support
