#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/answer.h"
#include "cli/words.h"

namespace domainreg::cli {

enum class Format { Table, Json, Csv };

// Columns a terminal gives `text` (UTF-8): East Asian wide and full-width characters take two,
// combining marks and other zero-width characters none.
std::size_t displayWidth(std::string_view text);

// One CSV field: a leading formula character (= + - @, tab, CR) gets a quote mark in front, so
// that a spreadsheet shows the text rather than running it; then RFC 4180 quoting.
std::string csvField(std::string_view text);

// How the answers are shown.
struct OutputStyle {
    Language language = Language::English;
    // Written to a terminal: every field is made safe for it (terminal::safeText), and the
    // table's rows go out as they come instead of in the order given.
    bool terminal = false;
    std::size_t nameWidth = 0;  // the table's name column on a terminal, as wide as this
    bool colour = false;        // ANSI colours on the verdicts
};

// Writes the answers in one format. JSON lines and CSV rows go out as the answers come; the
// table's rows too on a terminal, else in the order the names were given, each as soon as the
// names before it are answered. The table's name column is as wide as the widest name asked,
// the verdict as the widest verdict word, the status column 40 wide (a longer status pushes
// the registrar to the right).
class Output {
public:
    // `only`: the verdicts written (all when empty).
    Output(std::ostream& out, Format format, std::set<std::string> only, OutputStyle style);

    void begin();
    // `order`: the answer's place in the list of names, for the table.
    void add(std::size_t order, const Answer& answer);
    void finish();

private:
    using Cells = std::array<std::string, 5>;

    bool shown(const Answer& answer) const;
    Cells cellsOf(const Answer& answer) const;
    std::string lineOf(const Cells& cells, const std::array<std::size_t, 5>& widths,
                       std::string_view verdict) const;
    void writeReadyRows();
    std::string safe(std::string_view text) const;

    std::ostream& m_out;
    Format m_format;
    std::set<std::string> m_only;
    OutputStyle m_style;
    std::array<std::size_t, 5> m_widths{};  // the table's columns
    // Not on a terminal: the next place to write, and the answers and left-out places after it.
    std::size_t m_next = 0;
    std::map<std::size_t, Answer> m_waiting;
    std::set<std::size_t> m_skipped;
};

}  // namespace domainreg::cli
