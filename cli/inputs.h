#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace domainreg::cli {

// The names to check, in the order given, each once: spellings of one name (registry::
// canonicalKey: case, final dot, full-width forms, U- or A-labels, a URL or e-mail address
// around it) are one name.
// A token with a dot (an ideographic full stop counts) is a whole name and kept as typed; a
// bare label is joined to every suffix in turn.
std::vector<std::string> expandNames(const std::vector<std::string>& tokens,
                                     const std::vector<std::string>& suffixes);

// Splits text into tokens at blanks, commas and semicolons (the Chinese ones too).
void appendTokens(std::string_view text, std::vector<std::string>& tokens);
// The tokens of a whole stream; false when it could not be read to its end.
bool appendTokens(std::istream& in, std::vector<std::string>& tokens);

// "com,cn,.net" as a list of suffixes without their leading dots; nullopt with `error` set when
// one is empty or cannot be a suffix.
std::optional<std::vector<std::string>> parseSuffixes(std::string_view list, std::string* error);

// The thirteen suffixes the window offers.
std::vector<std::string> windowSuffixes();

}  // namespace domainreg::cli
