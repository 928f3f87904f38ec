#include "cli/terminal.h"

#include <unistd.h>

#include <cstdlib>

namespace domainreg::cli::terminal {

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

bool coloursAllowed() {
    const char* noColour = std::getenv("NO_COLOR");
    return noColour == nullptr || *noColour == '\0';
}

}  // namespace domainreg::cli::terminal
