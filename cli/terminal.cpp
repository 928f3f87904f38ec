/*
 * Answers questions about the terminal and installs a signal handler that tidies the progress line
 * before the process ends.
 */
#include "cli/terminal.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace domainreg::cli::terminal {

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

bool coloursAllowed() {
    const char* noColour = std::getenv("NO_COLOR");
    return noColour == nullptr || *noColour == '\0';
}

namespace {

extern "C" void clearAndStop(int signal) {
    constexpr char kClearLine[] = "\r\x1b[K";
    // A plain write() is allowed in a signal handler, where stdio is not. Restoring the default
    // action before raising again lets the signal itself end the process.
    [[maybe_unused]] const ssize_t wrote = write(STDERR_FILENO, kClearLine, sizeof kClearLine - 1);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void clearLineOnInterrupt(bool enabled) {
    for (const int signal : {SIGINT, SIGTERM}) {
        std::signal(signal, enabled ? clearAndStop : SIG_DFL);
    }
}

}  // namespace domainreg::cli::terminal
