#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/httpclient.h"
#include "core/settings.h"

namespace domainreg {

enum class CheckVerdict { Registered, NotRegistered, QueryFailed };

struct CheckOutcome {
    CheckVerdict verdict;
    std::string line;   // GBK result line, without a line break
    FetchResult fetch;  // why the request failed, for QueryFailed
};

// The result line: label, ".", suffix of `row`, and the verdict's text.
std::string resultLine(std::string_view label, std::size_t row, CheckVerdict verdict);

// Escapes the label bytes that would change the request's structure (controls, blank, DEL,
// '#', '%', '&', '+', '=', '?') as %XX; every other byte, GBK included, stays as it is.
std::string encodeLabel(std::string_view label);

// The check request URL for `label` under suffix `row`.
std::string requestUrl(std::string_view label, std::size_t row,
                       std::string_view serviceBase = kCheckServiceBase);

// One availability check: applies the proxy boxes, sends the request and reads the verdict
// from the reply body. `label` is already trimmed and not empty.
CheckOutcome checkAvailability(HttpClient& client, std::string_view label, std::size_t row,
                               std::string_view proxyHost, std::string_view proxyPort,
                               std::string_view serviceBase = kCheckServiceBase);

}  // namespace domainreg
