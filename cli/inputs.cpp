#include "cli/inputs.h"

#include <array>
#include <iterator>
#include <set>

#include "core/suffixtable.h"
#include "registry/text/names.h"
#include "registry/text/utf8.h"

namespace domainreg::cli {

namespace {

// Separators besides ASCII blanks, commas and semicolons: the ideographic comma, the
// full-width comma and semicolon, the ideographic space.
constexpr std::array<std::string_view, 4> kWideSeparators = {"\xE3\x80\x81", "\xEF\xBC\x8C",
                                                             "\xEF\xBC\x9B", "\xE3\x80\x80"};
// Full stops that IDNA reads as dots.
constexpr std::array<std::string_view, 4> kDots = {".", "\xE3\x80\x82", "\xEF\xBC\x8E",
                                                   "\xEF\xBD\xA1"};

bool isAsciiSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ',' ||
           c == ';';
}

// The length of the separator at the start of `text`, 0 when there is none.
std::size_t separatorAt(std::string_view text) {
    // Reads the first byte, so the text must not be empty; the loop in appendTokens guarantees
    // that.
    if (isAsciiSeparator(text.front())) {
        return 1;
    }
    for (const std::string_view separator : kWideSeparators) {
        if (text.starts_with(separator)) {
            return separator.size();
        }
    }
    return 0;
}

bool holdsDot(std::string_view token) {
    for (const std::string_view dot : kDots) {
        if (token.find(dot) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Only A to Z change. Bytes of multi-byte characters stay as they are, so the result is still
// UTF-8 if the text was.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

}  // namespace

// Tokens are added after those already in the vector. For "a, b" the comma ends "a", the blank
// right after it finds start equal to at and adds nothing, and "b" is added after the loop.
void appendTokens(std::string_view text, std::vector<std::string>& tokens) {
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t separator = separatorAt(text.substr(at));
        if (separator == 0) {
            // Advancing bytewise is enough: a wide separator starts with a lead byte, so it cannot
            // match in the middle of another UTF-8 character.
            ++at;
            continue;
        }
        if (at > start) {
            tokens.emplace_back(text.substr(start, at - start));
        }
        at += separator;
        start = at;
    }
    if (at > start) {
        tokens.emplace_back(text.substr(start));
    }
}

bool appendTokens(std::istream& in, std::vector<std::string>& tokens) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reaching the end of the stream is normal; only a bad stream counts as a failure, and then no
    // token is added.
    if (in.bad()) {
        return false;
    }
    appendTokens(text, tokens);
    return true;
}

std::vector<std::string> expandNames(const std::vector<std::string>& tokens,
                                     const std::vector<std::string>& suffixes) {
    std::vector<std::string> names;
    std::set<std::string, std::less<>> seen;
    auto add = [&](std::string name) {
        if (seen.insert(registry::canonicalKey(name)).second) {
            names.push_back(std::move(name));
        }
    };
    for (const std::string& token : tokens) {
        if (holdsDot(token)) {
            add(token);
            continue;
        }
        for (const std::string& suffix : suffixes) {
            add(token + "." + suffix);
        }
    }
    return names;
}

std::optional<std::vector<std::string>> parseSuffixes(std::string_view list, std::string* error) {
    std::vector<std::string> suffixes;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        std::string_view suffix = list.substr(start, comma - start);
        if (suffix.starts_with('.')) {
            suffix.remove_prefix(1);
        }
        bool fine = !suffix.empty() && !suffix.starts_with('.') && !suffix.ends_with('.') &&
                    suffix.find("..") == std::string_view::npos && registry::isUtf8(suffix);
        for (const char c : suffix) {
            fine = fine && static_cast<unsigned char>(c) > ' ' && c != ';';
        }
        if (!fine) {
            *error = "not a suffix: '" + std::string(suffix) + "'";
            return std::nullopt;
        }
        suffixes.push_back(asciiLower(suffix));
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return suffixes;
}

std::vector<std::string> windowSuffixes() {
    std::vector<std::string> suffixes;
    for (const SuffixRow& row : SuffixTable) {
        suffixes.emplace_back(row.displaySuffix);
    }
    return suffixes;
}

}  // namespace domainreg::cli
