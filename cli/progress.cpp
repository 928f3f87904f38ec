#include "cli/progress.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace domainreg::cli {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

// Erases the line the cursor is on and goes back to its start.
constexpr const char* kClearLine = "\r\x1b[K";

std::string duration(double seconds) {
    // Rounding comes before the choice of unit, so 59.6 seconds becomes 60 and prints as 1m00s;
    // 3725 prints as 1h02m.
    const auto whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lldh%02lldm", whole / 3600, whole / 60 % 60);
    } else if (whole >= 60) {
        std::snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%llds", whole);
    }
    return text;
}

}  // namespace

Progress::Progress(std::FILE* out, std::size_t total, bool enabled, Language language)
    : m_out(out), m_total(total), m_enabled(enabled), m_language(language) {
    draw(true);
}

Progress::~Progress() {
    finish();
}

std::string Progress::waitText(const std::string& registry, std::chrono::seconds seconds,
                               Language language) {
    // A host name only: nothing else the service might send reaches the terminal.
    std::string host;
    for (const char c : registry) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == ':') {
            host += c;
        }
    }
    return cli::say(Message::Waiting, language, host.substr(0, 253),
                    std::to_string(seconds.count()));
}

std::string Progress::line(std::size_t done, std::size_t total, Clock::duration elapsed,
                           Language language, Clock::duration wait) {
    const bool chinese = language == Language::Chinese;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double waitSeconds = std::chrono::duration<double>(wait).count();
    std::string text = (chinese ? "已查 " : "") + std::to_string(done) + "/" +
                       std::to_string(total) + (chinese ? "" : " checked");
    if (done > 0 && seconds > 0) {
        const double rate = done / seconds;
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.1f", rate);
        text +=
            chinese ? "，每秒 " + std::string(figure) + " 个" : ", " + std::string(figure) + "/s";
        if (done < total) {
            const std::string left = duration(std::max((total - done) / rate, waitSeconds));
            text += chinese ? "，约剩 " + left : ", about " + left + " left";
        }
    }
    return text;
}

void Progress::answered(std::size_t count) {
    m_done += count;
    draw(std::exchange(m_hidden, false));
}

void Progress::waiting(const std::string& registry, std::chrono::seconds seconds) {
    if (seconds.count() <= 0) {
        m_waitFor.clear();
    } else {
        m_waitFor = registry;
        m_waitEnd = Clock::now() + seconds;
    }
    draw(false);
}

void Progress::hide() {
    if (m_drawn) {
        std::fputs(kClearLine, m_out);
        std::fflush(m_out);
        m_drawn = false;
        m_hidden = true;
    }
}

void Progress::tick() {
    draw(false);
}

void Progress::finish() {
    if (m_drawn) {
        std::fputs(kClearLine, m_out);
        std::fflush(m_out);
        m_drawn = false;
    }
    // Later calls draw nothing, and the destructor's second call finds nothing to erase.
    m_enabled = false;
}

void Progress::say(const std::string& message) {
    std::fprintf(m_out, "%s%s\n", m_drawn ? kClearLine : "", message.c_str());
    std::fflush(m_out);
    // Forced, because the redraw interval may not have passed yet.
    if (m_drawn) {
        draw(true);
    }
}

void Progress::draw(bool force) {
    const auto now = Clock::now();
    if (!m_enabled || (!force && now - m_lastDraw < kRedrawInterval)) {
        return;
    }
    m_lastDraw = now;
    const auto wait =
        m_waitFor.empty() || m_done >= m_total ? Clock::duration{} : std::max(m_waitEnd - now, {});
    std::string text = line(m_done, m_total, now - m_start, m_language, wait);
    if (wait > Clock::duration{}) {
        text +=
            "; " + waitText(m_waitFor, std::chrono::ceil<std::chrono::seconds>(wait), m_language);
    }
    std::fprintf(m_out, "%s%s", kClearLine, text.c_str());
    std::fflush(m_out);
    m_drawn = true;
}

}  // namespace domainreg::cli
