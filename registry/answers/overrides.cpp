#include "registry/answers/overrides.h"

#include "core/asciitext.h"
#include "registry/text/names.h"

namespace domainreg::registry {

std::optional<Overrides> parseOverrides(std::string_view text, std::string* error) {
    auto fail = [error](std::size_t lineNumber, std::string_view reason) {
        if (error) {
            *error = "line " + std::to_string(lineNumber) + ": " + std::string(reason);
        }
        return std::nullopt;
    };
    Overrides overrides;
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::string_view line = trimBlanks(takeLine(text, start));
        ++lineNumber;
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        const std::size_t gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos) {
            return fail(lineNumber, "expected 'name registered|free'");
        }
        const std::string_view word = trimBlanks(line.substr(gap));
        Verdict verdict = Verdict::Unknown;
        if (word == verdictName(Verdict::Registered)) {
            verdict = Verdict::Registered;
        } else if (word == verdictName(Verdict::Free)) {
            verdict = Verdict::Free;
        } else {
            return fail(lineNumber, "expected 'name registered|free'");
        }
        auto name = normalizeName(line.substr(0, gap));
        if (!name) {
            return fail(lineNumber, "the name is not a valid domain name");
        }
        overrides.insert_or_assign(std::move(*name), verdict);  // a later line wins
    }
    return overrides;
}

}  // namespace domainreg::registry
