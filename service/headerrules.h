#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// Rules a request's header lines must keep before anything reads them: requests that two
// programs on the way (a balancer and this service) could read in two ways are refused.
namespace domainreg::service {

using HeaderLine = std::pair<std::string_view, std::string_view>;  // name, value

// Why the header lines are refused (for a 400), or nullopt: a name that is not an HTTP token
// (a blank before the colon, a line without a name), Host twice or with a blank in it (a
// folded line), Content-Length twice with different values, or Content-Length with
// Transfer-Encoding.
std::optional<std::string> headerFault(std::span<const HeaderLine> lines);

// A browser's word that the request comes from another site's page (Sec-Fetch-Site).
bool crossSite(std::optional<std::string_view> secFetchSite);

}  // namespace domainreg::service
