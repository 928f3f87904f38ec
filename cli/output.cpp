/*
 * Writes answers as a table, CSV or JSON lines. CSV and JSON rows go out as they are added, in
 * order of arrival, while table rows are held back until the end, when they can be sorted and the
 * column widths are known. A caller therefore begins, adds answers and then finishes, and an
 * answer whose verdict is filtered out is dropped on adding. The helpers above the class's methods
 * turn an answer's fields into cell text.
 */
#include "cli/output.h"

#include <algorithm>
#include <array>

namespace domainreg::cli {

namespace {

// Both ends belong to the range.
struct CodeRange {
    char32_t first;
    char32_t last;
};

// Characters a terminal draws two columns wide (East Asian Wide and Fullwidth).
constexpr CodeRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters that take no column: combining marks, joiners, variation selectors.
constexpr CodeRange kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

bool within(char32_t code, const auto& ranges) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [&](const CodeRange& r) { return code >= r.first && code <= r.last; });
}

struct VerdictLook {
    std::string_view verdict;
    std::string_view word;    // the page's word, used in the CSV
    std::string_view colour;  // SGR parameters on a terminal
};

// The order matters: lookOf falls back to the fourth entry, so "unknown" has to stay at index 3.
constexpr VerdictLook kVerdicts[] = {
    {"registered", "已注册", "31"}, {"free", "未被注册", "32"},      {"reserved", "保留", "35"},
    {"unknown", "查询出错", "33"},  {"invalid", "名称无效", "1;31"},
};

// A verdict missing from the table gets the look of an unknown one, so the reference is valid for
// any text.
const VerdictLook& lookOf(std::string_view verdict) {
    for (const VerdictLook& look : kVerdicts) {
        if (look.verdict == verdict) {
            return look;
        }
    }
    return kVerdicts[3];
}

struct Word {
    std::string_view key;
    std::string_view word;
};

constexpr Word kStageWords[] = {{"redemption period", "赎回期"}, {"pending delete", "待删除"}};
constexpr Word kSourceWords[] = {
    {"rdap", "RDAP"}, {"whois", "WHOIS"}, {"cache", "缓存"}, {"override", "本地设定"}};

// A key without an entry is shown as it came, so a new source or stage still appears in the
// output.
std::string wordFor(const auto& table, const std::string& key) {
    for (const Word& entry : table) {
        if (entry.key == key) {
            return std::string(entry.word);
        }
    }
    return key;
}

// The date of an RFC 3339 time, empty when it is not one.
std::string day(const std::string& timestamp) {
    // The length is tested first, which keeps the fixed positions within the text. Only the shape
    // is checked, not the calendar: "2026-03-01T00:00:00Z" gives "2026-03-01".
    const bool date = timestamp.size() >= 10 && timestamp[4] == '-' && timestamp[7] == '-' &&
                      std::all_of(timestamp.begin(), timestamp.begin() + 10,
                                  [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
    return date ? timestamp.substr(0, 10) : std::string();
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

// The status cell: the registry's statuses, else why there is no verdict.
std::string statusText(const Answer& answer) {
    return answer.statuses.empty() ? answer.why : joined(answer.statuses);
}

std::string lapseText(const Answer& answer) {
    // Without a readable date the cell stays empty, even when the stage is known.
    if (!answer.lapse || day(answer.lapse->earliestFree).empty()) {
        return {};
    }
    const std::string stage = wordFor(kStageWords, answer.lapse->stage);
    // An estimate for 2026-03-01 in "redemption period" reads "约 2026-03-01（赎回期）"; without a stage
    // the brackets go too.
    return (answer.lapse->estimate ? "约 " : "") + day(answer.lapse->earliestFree) +
           (stage.empty() ? "" : "（" + stage + "）");
}

// Column order must match the cells built in Output::add.
constexpr std::string_view kCsvHeader[] = {"域名", "ASCII 域名", "结果",       "到期日",
                                           "状态", "注册商",     "预计可注册", "来源"};
// Column order must match the cells built in writeTable, which has room for exactly these five.
constexpr std::string_view kTableHeader[] = {"name", "verdict", "expires", "status", "registrar"};

// Serves both the header's string views and an answer's strings, so the two get the same escaping.
template <typename Cells>
void writeCsvRow(std::ostream& out, const Cells& cells) {
    bool first = true;
    for (const auto& cell : cells) {
        out << (first ? "" : ",") << csvField(cell);
        first = false;
    }
    out << "\r\n";
}

}  // namespace

// Decodes UTF-8 by hand and adds up terminal columns, since neither bytes nor characters give the
// width: "域" is three bytes, one character and two columns.
std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone tells the sequence length; the text is taken to be UTF-8 and is not
        // validated.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The shift leaves just the lead byte's payload bits. For "域" (E5 9F 9F) the mask is 0x0F,
        // giving 5, then 0x15F, then 0x57DF, which lies in a wide range.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        // The second bound keeps a sequence cut off at the end from being read past the text.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        // Control characters below 0x20 count as no columns, like combining marks.
        if (code < 0x20 || within(code, kZeroWidth)) {
            continue;
        }
        width += within(code, kWide) ? 2 : 1;
    }
    return width;
}

std::string csvField(std::string_view text) {
    std::string field(text);
    // A spreadsheet may run a cell that starts with one of these as a formula; the apostrophe
    // makes it text, so "=1+1" becomes "'=1+1". It goes in before quoting so that it ends up
    // inside the quotes.
    if (!field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string::npos) {
        field.insert(field.begin(), '\'');
    }
    if (field.find_first_of("\",\r\n") == std::string::npos) {
        return field;
    }
    std::string quoted = "\"";
    for (const char c : field) {
        // A quote inside a quoted field is doubled: a"b is written as "a""b".
        quoted += c == '"' ? "\"\"" : std::string(1, c);
    }
    return quoted + "\"";
}

Output::Output(std::ostream& out, Format format, std::set<std::string> only, bool colour)
    : m_out(out), m_format(format), m_only(std::move(only)), m_colour(colour) {}

// An empty set means no filter. Otherwise the verdict must be in it, so invalid answers are hidden
// unless that word is listed.
bool Output::shown(const Answer& answer) const {
    return m_only.empty() || m_only.contains(answer.verdict);
}

void Output::begin() {
    if (m_format == Format::Csv) {
        m_out << "\xEF\xBB\xBF";  // so that spreadsheet programs read the file as UTF-8
        writeCsvRow(m_out, kCsvHeader);
        m_out.flush();
    }
}

// The order is used by the table alone; the other formats write at once and ignore it.
void Output::add(std::size_t order, const Answer& answer) {
    if (!shown(answer)) {
        return;
    }
    switch (m_format) {
        case Format::Table:
            m_rows.emplace_back(order, answer);
            return;
        case Format::Json:
            m_out << answer.line << '\n';
            break;
        case Format::Csv: {
            const std::array<std::string, 8> cells = {
                answer.shownName(),
                answer.name,
                std::string(lookOf(answer.verdict).word),
                day(answer.expiresAt),
                statusText(answer),
                answer.registrar,
                lapseText(answer),
                wordFor(kSourceWords, answer.source),
            };
            writeCsvRow(m_out, cells);
            break;
        }
    }
    m_out.flush();  // a reader at the other end of a pipe sees each answer as it comes
}

// For the table this is where anything is written at all; the other formats have just the flush
// left.
void Output::finish() {
    if (m_format == Format::Table) {
        writeTable();
    }
    m_out.flush();
}

void Output::writeTable() {
    // Answers arrive in any order, so rows are put back by their place in the list of names.
    std::stable_sort(m_rows.begin(), m_rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    using Cells = std::array<std::string, 5>;
    std::vector<Cells> lines;
    lines.push_back({});
    std::copy(std::begin(kTableHeader), std::end(kTableHeader), lines.back().begin());
    for (const auto& [order, answer] : m_rows) {
        lines.push_back({answer.shownName(), answer.verdict, day(answer.expiresAt),
                         statusText(answer), answer.registrar});
    }
    std::array<std::size_t, 5> widths{};
    for (const Cells& cells : lines) {
        for (std::size_t c = 0; c < cells.size(); ++c) {
            widths[c] = std::max(widths[c], displayWidth(cells[c]));
        }
    }
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const Cells& cells = lines[l];
        // The cells up to the last one that holds something; no blanks at the end of a line.
        std::size_t used = cells.size();
        // The first cell is kept even when empty. For a free name with no expiry, status or
        // registrar, the line ends after the verdict.
        while (used > 1 && cells[used - 1].empty()) {
            --used;
        }
        std::string line;
        for (std::size_t c = 0; c < used; ++c) {
            // Only the verdict column is coloured, and never in the header.
            const bool colour = m_colour && l > 0 && c == 1;
            if (colour) {
                line += "\x1b[" + std::string(lookOf(cells[c]).colour) + "m";
            }
            line += cells[c];
            if (colour) {
                line += "\x1b[0m";
            }
            if (c + 1 < used) {
                // Padding is measured on the bare cell, so colour codes do not shift the columns.
                // The width is the column's maximum, so the subtraction cannot wrap: "free" in a
                // column 10 wide gets 6 blanks plus the gap of 2.
                line += std::string(widths[c] - displayWidth(cells[c]) + 2, ' ');
            }
        }
        m_out << line << '\n';
    }
}

}  // namespace domainreg::cli
