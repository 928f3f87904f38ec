#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "registry/text/verdict.h"

namespace domainreg::registry {

// Names an operator answers without asking a registry, keyed by lower-case A-label name.
using Overrides = std::unordered_map<std::string, Verdict>;

// Reads lines "name registered|free" (blanks around the words, empty lines and lines starting
// with '#' ignored; names in UTF-8, any case, U- or A-labels). nullopt with `error` naming the
// line on a malformed file.
std::optional<Overrides> parseOverrides(std::string_view text, std::string* error);

}  // namespace domainreg::registry
