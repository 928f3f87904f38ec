#pragma once

#include <cstdio>

namespace domainreg::cli::terminal {

// Whether `stream` is a terminal.
bool isTerminal(std::FILE* stream);

// Whether colours are wanted on a terminal: not when NO_COLOR is set to anything non-empty.
bool coloursAllowed();

}  // namespace domainreg::cli::terminal
