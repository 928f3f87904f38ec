#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace domainreg::cli::terminal {

// Whether `stream` is a terminal.
bool isTerminal(std::FILE* stream);

// Whether colours are wanted on a terminal: not when NO_COLOR is set to anything non-empty.
bool coloursAllowed();

// From now on the first interrupt (SIGINT, SIGTERM) only sets interrupted(), so that the run
// can write what it has; a second one ends the process as it would have.
void catchInterrupts();
bool interrupted();

// `text` safe to write to a terminal whatever it holds: C0 and C1 controls (ESC, CR, LF, ...),
// DEL, bidirectional controls, line and paragraph separators, zero-width characters and bytes
// that are not UTF-8 written as visible escapes ("\x1B", "\u202E"); everything else as it is.
std::string safeText(std::string_view text);

}  // namespace domainreg::cli::terminal
