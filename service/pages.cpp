#include "service/pages.h"

#include "core/gbk.h"

namespace domainreg::service {

namespace {

// "域名查询结果" (domain query result)
constexpr std::string_view kTitle = "\xD3\xF2\xC3\xFB\xB2\xE9\xD1\xAF\xBD\xE1\xB9\xFB";
// "已被注册的域名：" (registered domain name:), deliberately unlike the not-registered phrase
constexpr std::string_view kRegisteredPhrase =
    "\xD2\xD1\xB1\xBB\xD7\xA2\xB2\xE1\xB5\xC4\xD3\xF2\xC3\xFB\xA3\xBA";
// "保留的域名：" (reserved domain name:): a name the registry will not register
constexpr std::string_view kReservedPhrase = "\xB1\xA3\xC1\xF4\xB5\xC4\xD3\xF2\xC3\xFB\xA3\xBA";
// "暂时无法向该域名的注册局查询，请稍后再试。" (the registry of this name cannot be asked just
// now; please try again later)
constexpr std::string_view kUnknownText =
    "\xD4\xDD\xCA\xB1\xCE\xDE\xB7\xA8\xCF\xF2\xB8\xC3\xD3\xF2\xC3\xFB\xB5\xC4\xD7\xA2\xB2\xE1"
    "\xBE\xD6\xB2\xE9\xD1\xAF\xA3\xAC\xC7\xEB\xC9\xD4\xBA\xF3\xD4\xD9\xCA\xD4\xA1\xA3";

struct ErrorText {
    ErrorPage page;
    std::string_view text;
};

constexpr ErrorText kErrorTexts[] = {
    // "无法识别的查询请求。" (a query that cannot be read)
    {ErrorPage::BadQuery,
     "\xCE\xDE\xB7\xA8\xCA\xB6\xB1\xF0\xB5\xC4\xB2\xE9\xD1\xAF\xC7\xEB\xC7"
     "\xF3\xA1\xA3"},
    // "该名称不能作为域名注册。" (this name cannot be registered as a domain)
    {ErrorPage::NotRegistrable,
     "\xB8\xC3\xC3\xFB\xB3\xC6\xB2\xBB\xC4\xDC\xD7\xF7\xCE\xAA\xD3"
     "\xF2\xC3\xFB\xD7\xA2\xB2\xE1\xA1\xA3"},
    // "页面不存在。" (no such page)
    {ErrorPage::NotFound, "\xD2\xB3\xC3\xE6\xB2\xBB\xB4\xE6\xD4\xDA\xA1\xA3"},
    // "不支持的请求方法。" (method not supported)
    {ErrorPage::BadMethod,
     "\xB2\xBB\xD6\xA7\xB3\xD6\xB5\xC4\xC7\xEB\xC7\xF3\xB7\xBD\xB7\xA8\xA1"
     "\xA3"},
};

std::string page(std::string_view body) {
    std::string html =
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=GBK\">"
        "<title>";
    html += kTitle;
    html += "</title></head><body><p>";
    html += body;
    html += "</p></body></html>\n";
    return html;
}

// The A-label name, and its Chinese form after it when it has one that GBK can write.
std::string shownName(const registry::DomainName& name) {
    std::string shown = escapeHtml(name.name);
    if (name.unicodeName != name.name) {
        if (const auto gbk = registry::utf8ToGbk(name.unicodeName)) {
            shown += " (" + escapeHtml(*gbk) + ")";
        }
    }
    return shown;
}

}  // namespace

std::string escapeHtml(std::string_view gbk) {
    std::string out;
    out.reserve(gbk.size());
    for (const char c : gbk) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string verdictPage(registry::Verdict verdict, const registry::DomainName& name) {
    switch (verdict) {
        case registry::Verdict::Registered:
            return page(std::string(kRegisteredPhrase) + shownName(name));
        case registry::Verdict::Reserved:
            return page(std::string(kReservedPhrase) + shownName(name));
        case registry::Verdict::Free:
            return page(std::string(gbk::kNotRegisteredMarker) + shownName(name));
        case registry::Verdict::Unknown:
            break;
    }
    return page(kUnknownText);
}

std::string errorPage(ErrorPage which) {
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.page == which) {
            return page(entry.text);
        }
    }
    return page({});
}

}  // namespace domainreg::service
