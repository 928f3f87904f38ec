#pragma once

#include <cstdio>

namespace domainreg::cli::terminal {

// Whether `stream` is a terminal.
bool isTerminal(std::FILE* stream);

// Whether colours are wanted on a terminal: not when NO_COLOR is set to anything non-empty.
bool coloursAllowed();

// When `enabled`, an interrupt (SIGINT, SIGTERM) first erases the line the cursor is on in
// standard error, so that a progress line does not stay behind, then ends the process as it
// would have.
void clearLineOnInterrupt(bool enabled);

}  // namespace domainreg::cli::terminal
