#pragma once

#include <cstddef>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/answer.h"

namespace domainreg::cli {

enum class Format { Table, Json, Csv };

// Columns a terminal gives `text` (UTF-8): East Asian wide and full-width characters take two,
// combining marks and other zero-width characters none.
std::size_t displayWidth(std::string_view text);

// One CSV field: a leading formula character (= + - @, tab, CR) gets a quote mark in front, so
// that a spreadsheet shows the text rather than running it; then RFC 4180 quoting.
std::string csvField(std::string_view text);

// Writes the answers in one format. JSON lines and CSV rows go out as the answers come; the
// table waits for the last answer, because its columns are as wide as their widest cell, and
// lists the names in the order they were given.
class Output {
public:
    // `only`: the verdicts written (all when empty); `colour`: ANSI colours on the verdicts.
    Output(std::ostream& out, Format format, std::set<std::string> only, bool colour);

    void begin();
    // `order`: the answer's place in the list of names, for the table.
    void add(std::size_t order, const Answer& answer);
    void finish();

private:
    bool shown(const Answer& answer) const;
    void writeTable();

    std::ostream& m_out;
    Format m_format;
    std::set<std::string> m_only;
    bool m_colour;
    std::vector<std::pair<std::size_t, Answer>> m_rows;
};

}  // namespace domainreg::cli
