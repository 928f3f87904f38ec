#pragma once

#include <string>
#include <string_view>

#include "core/gbk.h"
#include "tests/support/curlenv.h"

namespace testing_support {

// libcurl initialised once for the test program, whichever test files it holds.
inline const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// The service the checks name; the raw server answers for it.
inline constexpr std::string_view kBase = "http://check.service.example";
inline const std::string kMarker(domainreg::gbk::kNotRegisteredMarker);

}  // namespace testing_support
