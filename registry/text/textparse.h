#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Small readers of operator-given text: a "SUFFIX=VALUE" option, seconds, a whole file.
namespace domainreg::registry {

// A "SUFFIX=VALUE" option (--whois, --registry-interval): the suffix lower-cased, given by
// A-labels or U-labels ("中国"), LDH labels of at most 63 characters with no hyphen at either
// end; the value as written after the first '='.
struct SuffixOption {
    std::string suffix;
    std::string_view value;
};
// Nullopt with `error` (may be null) set when malformed; `form` names the expected form
// ("SUFFIX=SECONDS").
std::optional<SuffixOption> readSuffixOption(std::string_view option, std::string_view form,
                                             std::string* error);

// Seconds written as digits with an optional fraction ("2", "0.5"), at most `longest`;
// nullopt for anything else.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text,
                                                      std::chrono::milliseconds longest);

// Seconds as given on the command line (fractions allowed), rounded to milliseconds.
std::chrono::milliseconds millisFromSeconds(double seconds);

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace domainreg::registry
