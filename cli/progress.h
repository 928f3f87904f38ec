#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "cli/words.h"

namespace domainreg::cli {

// One line on a terminal, rewritten in place: answers so far out of all, the rate and the time
// left. Rewritten at most a few times a second; cleared by finish().
class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // Writes nothing unless `enabled`.
    Progress(std::FILE* out, std::size_t total, bool enabled,
             Language language = Language::English);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void answered(std::size_t count = 1);
    // The service says that `registry` makes names wait about `seconds` (0: no longer): the
    // line says so, and its time left is at least what is left of that wait.
    void waiting(const std::string& registry, std::chrono::seconds seconds);
    // Rewrites the line when it is due (the time left changes while nothing arrives).
    void tick();
    void finish();
    // Takes the line away until the next answer, so that output to the same terminal starts at
    // the beginning of a line.
    void hide();
    // Writes `message` as a line of its own, over the progress line, which comes back after it.
    void say(const std::string& message);

    // The line for `done` of `total` after `elapsed`, with `wait` left of a registry's wait.
    static std::string line(std::size_t done, std::size_t total, Clock::duration elapsed,
                            Language language = Language::English, Clock::duration wait = {});
    // What the line says of a registry's wait, in `language`.
    static std::string waitText(const std::string& registry, std::chrono::seconds seconds,
                                Language language);

private:
    void draw(bool force);

    std::FILE* m_out;
    std::size_t m_total;
    bool m_enabled;
    Language m_language;
    bool m_drawn = false;
    bool m_hidden = false;  // taken away by hide(): drawn again at the next answer
    std::size_t m_done = 0;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_lastDraw{};
    std::string m_waitFor;          // the registry names wait for; empty: none
    Clock::time_point m_waitEnd{};  // when that wait is expected to end
};

}  // namespace domainreg::cli
