#include "cli/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace domainreg::cli::terminal {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void noteInterrupt(int signal) {
    g_interrupted = 1;
    std::signal(signal, SIG_DFL);  // a second one ends the process
}

struct CodeRange {
    char32_t first;
    char32_t last;
};

// Characters that change what a terminal shows beyond themselves, or show nothing: C1
// controls, the Arabic letter mark, zero-width characters and directional marks, line and
// paragraph separators, bidirectional embeddings, overrides and isolates, the word joiner
// and invisible operators, the byte order mark.
constexpr CodeRange kUnsafe[] = {
    {0x0080, 0x009F}, {0x061C, 0x061C}, {0x200B, 0x200F}, {0x2028, 0x202E},
    {0x2060, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
};

// The length of the UTF-8 sequence at `text[at]` and its code point; 0 when it is not one.
std::size_t decode(std::string_view text, std::size_t at, char32_t& code) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

bool coloursAllowed() {
    const char* noColour = std::getenv("NO_COLOR");
    return noColour == nullptr || *noColour == '\0';
}

void catchInterrupts() {
    for (const int signal : {SIGINT, SIGTERM}) {
        std::signal(signal, noteInterrupt);
    }
}

bool interrupted() {
    return g_interrupted != 0;
}

std::string safeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[16];
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = decode(text, i, code);
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += escape;
            ++i;
            continue;
        }
        const bool unsafe = code < 0x20 || code == 0x7F ||
                            std::any_of(std::begin(kUnsafe), std::end(kUnsafe),
                                        [&](auto& r) { return code >= r.first && code <= r.last; });
        if (!unsafe) {
            out.append(text.substr(i, length));
        } else if (code < 0x80) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(code));
            out += escape;
        } else {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code));
            out += escape;
        }
        i += length;
    }
    return out;
}

}  // namespace domainreg::cli::terminal
