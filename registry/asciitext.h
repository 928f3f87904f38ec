#pragma once

#include "core/asciitext.h"

// The ASCII helpers of core/asciitext.h under registry::, for code that names them so.
namespace domainreg::registry {

using domainreg::asciiLower;
using domainreg::asciiLowered;
using domainreg::containsIgnoringAsciiCase;
using domainreg::equalsIgnoringAsciiCase;
using domainreg::startsWithIgnoringAsciiCase;
using domainreg::takeLine;
using domainreg::trimBlanks;

}  // namespace domainreg::registry
