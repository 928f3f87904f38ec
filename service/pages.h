#pragma once

#include <string>
#include <string_view>

#include "registry/text/names.h"
#include "registry/text/verdict.h"

// The service's answers to the window, as GBK HTML pages.
namespace domainreg::service {

// The page for a verdict on `name`. Only the Free page holds the not-registered phrase, followed
// by the name; the Reserved page says the name is reserved (the window shows it as registered,
// since no one can register it); the Unknown page says that the registry could not be asked.
std::string verdictPage(registry::Verdict verdict, const registry::DomainName& name);

enum class ErrorPage {
    BadQuery,        // 400: a query the service cannot read
    NotRegistrable,  // 400: a label that cannot be a name directly under the suffix
    NotFound,        // 404
    BadMethod,       // 405
};

std::string errorPage(ErrorPage which);

// Escapes the HTML markup bytes of a GBK text. GBK trail bytes never fall on these ASCII
// codes, so escaping byte by byte is safe.
std::string escapeHtml(std::string_view gbk);

}  // namespace domainreg::service
