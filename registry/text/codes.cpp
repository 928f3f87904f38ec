#include "registry/text/codes.h"

#include <curl/curl.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace domainreg::registry {

namespace {

// Why an answer is unknown (the engine, the shared lookup, the command) or a name invalid.
// Chinese first says what happened, then what to do. New rows go anywhere; codes never change
// once served, since clients keep them.
constexpr ReasonWords kReasons[] = {
    // Unknown: the registry could not be asked or did not answer usably.
    {"timeout", "the registry did not answer in time", "注册局未在限定时间内答复",
     "try again later", "稍后重试"},
    {"slot-timeout", "timed out waiting for a free registry slot", "排队等待向注册局查询时超时",
     "try again later, or check fewer names at once", "稍后重试，或一次少查一些域名"},
    {"shared-timeout", "the lookup under way on another instance did not end in time",
     "另一服务实例上正在进行的同一查询未按时结束", "try again later", "稍后重试"},
    {"rate-limited", "the registry asked to wait (too many queries)",
     "注册局要求稍候再查（查询过于频繁）", "wait for the time given, then try again",
     "按提示的秒数等待后重试"},
    {"cancelled", "the check was cancelled", "查询已取消", "check the name again", "重新查询"},
    {"shutting-down", "the service is shutting down", "查询服务正在关闭", "try again later",
     "稍后重试"},
    {"no-route", "no registry known for the suffix", "不知道该后缀由哪个注册局管理",
     "check the suffix", "检查后缀是否写对"},
    {"no-public-service", "the registry offers no public RDAP or WHOIS service",
     "该后缀的注册局不提供公开的 RDAP 或 WHOIS 查询",
     "ask at the registry's or a registrar's web site", "到注册局或注册商的网站查询"},
    {"out-of-memory", "the service ran out of memory", "查询服务内存不足",
     "try again later; tell the service's operator if it persists",
     "稍后重试；若一直如此，请告知服务管理员"},
    {"internal-error", "the service could not make the request", "查询服务无法发出请求（内部错误）",
     "tell the service's operator", "请告知服务管理员"},
    {"reply-too-large", "the registry's reply was over the size limit", "注册局的答复超出长度上限",
     "try again later; tell the service's operator if it persists",
     "稍后重试；若一直如此，请告知服务管理员"},
    {"whois-unreadable", "the registry's WHOIS reply could not be read",
     "无法读懂注册局的 WHOIS 答复",
     "try again later, or look the name up at the registry's web site",
     "稍后重试，或到注册局网站查询"},
    {"rdap-unreadable", "the registry's RDAP reply could not be read", "无法读懂注册局的 RDAP 答复",
     "try again later, or look the name up at the registry's web site",
     "稍后重试，或到注册局网站查询"},
    {"rdap-server-error", "the registry's RDAP server failed (status 5xx)",
     "注册局的 RDAP 服务器出错（5xx 状态）", "try again later", "稍后重试"},
    {"rdap-status", "the registry's RDAP server answered with an unexpected status",
     "注册局的 RDAP 服务器返回了意外的状态码", "try again later", "稍后重试"},
    {"redirect-refused",
     "the registry redirected the request where it is not followed (too many redirects, another "
     "scheme, or a host that is not a registry)",
     "注册局把请求转到了不被接受的地址（转向过多、换了协议或不是注册局主机）",
     "try again later; tell the service's operator if it persists",
     "稍后重试；若一直如此，请告知服务管理员"},
    {"dns-failure", "the registry's host name could not be resolved",
     "无法解析注册局的主机名（DNS）", "check the network and its DNS settings",
     "检查网络和 DNS 设置"},
    {"connect-failed", "could not connect to the registry", "无法连接注册局",
     "check the network or proxy, then try again", "检查网络/代理后重试"},
    {"proxy-failure", "the proxy failed", "代理服务器出错", "check the proxy settings",
     "检查代理设置"},
    {"tls-error", "the secure connection to the registry failed (TLS)",
     "与注册局的安全连接（TLS）失败", "check the system clock, certificates and proxy",
     "检查系统时间、证书和代理"},
    {"network-error", "the connection to the registry broke off", "与注册局的连接中断",
     "check the network or proxy, then try again", "检查网络/代理后重试"},
    {"transfer-failed", "the request to the registry failed", "向注册局的请求失败",
     "try again later", "稍后重试"},
    {"store-unavailable", "the shared cache was unavailable", "共享缓存不可用", "try again later",
     "稍后重试"},
    {"service-incomplete", "the check service did not answer the name", "查询服务未答复此域名",
     "check the names left again", "重新查询剩余的域名"},
    {"service-failed", "the check service failed", "查询服务出错，未能答复",
     "check the service's address and the network, then try again", "检查服务地址和网络后重试"},
    {"service-busy", "the check service asked to wait (429)", "查询服务繁忙，要求稍候（429）",
     "wait for the time given, then try again", "按提示的秒数等待后重试"},
    {"interrupted", "the run was interrupted before the name was answered",
     "查询在答复此域名前被中断", "check the names left again", "重新查询剩余的域名"},
    {"lookup-failed", "the lookup failed", "查询失败", "try again later", "稍后重试"},

    // Invalid: the text is no registrable name.
    {"not-utf8", "the name is not UTF-8", "域名不是 UTF-8 文本", "save the list as UTF-8",
     "把名单另存为 UTF-8 编码"},
    {"empty-name", "the name is empty", "域名为空", "type a name", "请输入域名"},
    {"empty-label", "a label is empty (two dots in a row, or a dot at the start)",
     "有一段为空（连续两个点，或以点开头）", "take the extra dot away", "删去多余的点"},
    {"label-too-long", "a label is over 63 octets", "有一段超过 63 个字节", "shorten the label",
     "缩短这一段"},
    {"name-too-long", "the name is over 253 octets", "域名超过 253 个字节", "shorten the name",
     "缩短域名"},
    {"hyphen-edge", "a label starts or ends with a hyphen", "有一段以连字符“-”开头或结尾",
     "take the hyphen away from the label's ends", "去掉开头或结尾的连字符"},
    {"hyphen-3-4", "a label has \"--\" in its third and fourth places but is no \"xn--\" label",
     "有一段的第 3、4 位是“--”，但不是以“xn--”开头的国际化域名编码",
     "change the hyphens in the third and fourth places", "改掉第 3、4 位的连字符"},
    {"invalid-a-label", "a label starting \"xn--\" is no valid A-label",
     "有一段以“xn--”开头，但不是有效的国际化域名编码",
     "check the label, or type the name in Chinese", "检查这一段，或直接输入中文域名"},
    {"disallowed-character",
     "a character IDNA refuses (symbols, underscores, emoji, blanks and the like)",
     "含有域名不允许的字符（符号、下划线、表情、空格等）", "take the character away or replace it",
     "删去或替换这些字符"},
    {"no-suffix", "the name has no suffix", "缺少后缀（如 .com）",
     "add a suffix, or give bare labels with --suffixes", "加上后缀；命令行可用 --suffixes 指定"},
    {"no-registry", "no registry known for the suffix", "该后缀没有已知的注册局",
     "check the suffix; --list-suffixes shows those that can be checked",
     "检查后缀拼写；--list-suffixes 列出可查的后缀"},
    {"is-suffix", "the name is a suffix, not a registrable name", "这是一个后缀，不是可注册的域名",
     "put the name to check in front of it", "在后缀前加上要查的名称"},
    {"deeper-than-registrable", "only one label may stand before the suffix (a subdomain)",
     "后缀前只能有一段（这是子域名）", "check the registrable name: drop the labels in front",
     "只查可注册的那一级：去掉前面多出的部分"},
    {"private-suffix",
     "the suffix is a private one (the public suffix list's private section): its names are "
     "not registered at a registry",
     "该后缀属于私有后缀（公共后缀列表的私有部分），其下的名称不在注册局注册",
     "ask the suffix's operator", "向该后缀的运营方查询"},
    {"not-a-name", "not a domain name", "不是域名", "check the spelling", "检查拼写"},
};

// RDAP status values (RFC 8056's mapping of EPP's, and RDAP's own), as answers spell them.
constexpr CodeWords kStatuses[] = {
    {"active", "active", "正常"},
    {"inactive", "inactive (no name servers)", "未激活（无域名服务器）"},
    {"associated", "associated", "已被关联"},
    {"client delete prohibited", "client delete prohibited", "注册商禁止删除"},
    {"client hold", "client hold", "注册商暂停解析"},
    {"client renew prohibited", "client renew prohibited", "注册商禁止续费"},
    {"client transfer prohibited", "client transfer prohibited", "注册商禁止转移"},
    {"client update prohibited", "client update prohibited", "注册商禁止修改"},
    {"server delete prohibited", "server delete prohibited", "注册局禁止删除"},
    {"server hold", "server hold", "注册局暂停解析"},
    {"server renew prohibited", "server renew prohibited", "注册局禁止续费"},
    {"server transfer prohibited", "server transfer prohibited", "注册局禁止转移"},
    {"server update prohibited", "server update prohibited", "注册局禁止修改"},
    {"pending create", "pending create", "等待创建"},
    {"pending delete", "pending delete", "等待删除（即将释放）"},
    {"pending renew", "pending renew", "等待续费"},
    {"pending transfer", "pending transfer", "等待转移"},
    {"pending update", "pending update", "等待修改"},
    {"pending restore", "pending restore", "等待恢复"},
    {"add period", "add period", "新注册宽限期"},
    {"auto renew period", "auto renew period", "自动续费宽限期"},
    {"renew period", "renew period", "续费宽限期"},
    {"transfer period", "transfer period", "转移宽限期"},
    {"redemption period", "redemption period", "赎回期"},
    {"locked", "locked", "已锁定"},
    {"removed", "removed", "已移除"},
    {"obscured", "obscured", "已隐去"},
    {"private", "private", "不公开"},
    {"proxy", "proxy", "代理登记"},
    {"validated", "validated", "已验证"},
    {"delete prohibited", "delete prohibited", "禁止删除"},
    {"renew prohibited", "renew prohibited", "禁止续费"},
    {"transfer prohibited", "transfer prohibited", "禁止转移"},
    {"update prohibited", "update prohibited", "禁止修改"},
    {"administrative", "administrative", "管理用途"},
    {"reserved", "reserved", "保留"},
};

// Who may register under a restricted suffix.
constexpr CodeWords kRestrictions[] = {
    {"government", "government bodies only", "仅限政府机关注册"},
    {"education", "educational institutions only", "仅限教育机构注册"},
    {"military", "military bodies only", "仅限军事机构注册"},
    {"research", "research institutions only", "仅限科研机构注册"},
    {"intergovernmental", "intergovernmental organisations only", "仅限政府间国际组织注册"},
    {"local-presence", "registrants with a local presence only", "仅限在当地有实体者注册"},
    {"community", "members of its community only", "仅限特定社群成员注册"},
};

// How a lapse date (when a name in its grace stages may be free) was estimated.
constexpr CodeWords kLapseRules[] = {
    {"deletion-event", "the registry's deletion date", "注册局公布的删除日期"},
    {"icann-gtld-deletion", "expiration + 30 d redemption + 5 d pending delete (ICANN gTLD rules)",
     "到期日 + 30 天赎回期 + 5 天待删除期（ICANN 通用顶级域规则）"},
    {"cnnic-expiration", "CNNIC: from the expiration date under CNNIC's deletion rules",
     "CNNIC：按 CNNIC 的删除规则从到期日推算"},
    {"expiration-default", "expiration + 30 d redemption + 5 d pending delete (a default)",
     "到期日 + 30 天赎回期 + 5 天待删除期（通用估算）"},
};

// As the page and the CSV have always said them.
constexpr CodeWords kVerdicts[] = {
    {"registered", "registered", "已注册"}, {"free", "free", "未被注册"},
    {"reserved", "reserved", "保留"},       {"unknown", "unknown", "查询出错"},
    {"invalid", "invalid", "名称无效"},
};

// The engine's reason texts and their codes: a whole text, or its start.
struct ReasonText {
    std::string_view text;
    bool prefix;
    std::string_view code;
};
constexpr ReasonText kReasonTexts[] = {
    {"timed out waiting for a free registry slot", false, "slot-timeout"},
    {"timed out", false, "timeout"},
    {"the lookup under way did not end in time", false, "shared-timeout"},
    {"registry asked to wait", true, "rate-limited"},
    {"cancelled", false, "cancelled"},
    {"shutting down", false, "shutting-down"},
    {"no registry known for .", true, "no-route"},
    {"no public service", true, "no-public-service"},
    {"out of memory", false, "out-of-memory"},
    {"libcurl refused an option", false, "internal-error"},
    {"reply over the size limit", false, "reply-too-large"},
    {"unreadable WHOIS reply", false, "whois-unreadable"},
    {"RDAP status 2", true, "rdap-unreadable"},
    {"RDAP status 5", true, "rdap-server-error"},
    {"RDAP status ", true, "rdap-status"},
    {"too many redirects", false, "redirect-refused"},
    {"redirect to ", true, "redirect-refused"},
    {"shared cache unavailable", true, "store-unavailable"},
    {"the service did not answer it", false, "service-incomplete"},
    {"not answered: ", true, "service-failed"},
    {"interrupted", false, "interrupted"},
};

// libcurl's errors by class; the engine gives their texts (curl_easy_strerror).
struct CurlClass {
    CURLcode error;
    std::string_view code;
};
constexpr CurlClass kCurlClasses[] = {
    {CURLE_OPERATION_TIMEDOUT, "timeout"},
    {CURLE_COULDNT_RESOLVE_HOST, "dns-failure"},
    {CURLE_COULDNT_RESOLVE_PROXY, "proxy-failure"},
    {CURLE_PROXY, "proxy-failure"},
    {CURLE_COULDNT_CONNECT, "connect-failed"},
    {CURLE_SSL_CONNECT_ERROR, "tls-error"},
    {CURLE_PEER_FAILED_VERIFICATION, "tls-error"},
    {CURLE_SSL_CERTPROBLEM, "tls-error"},
    {CURLE_SSL_CIPHER, "tls-error"},
    {CURLE_SSL_CACERT_BADFILE, "tls-error"},
    {CURLE_SSL_ISSUER_ERROR, "tls-error"},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, "tls-error"},
    {CURLE_SSL_INVALIDCERTSTATUS, "tls-error"},
    {CURLE_SSL_CRL_BADFILE, "tls-error"},
    {CURLE_SSL_SHUTDOWN_FAILED, "tls-error"},
    {CURLE_SEND_ERROR, "network-error"},
    {CURLE_RECV_ERROR, "network-error"},
    {CURLE_GOT_NOTHING, "network-error"},
    {CURLE_PARTIAL_FILE, "network-error"},
    {CURLE_HTTP2, "network-error"},
    {CURLE_HTTP2_STREAM, "network-error"},
    {CURLE_WEIRD_SERVER_REPLY, "network-error"},
    {CURLE_OUT_OF_MEMORY, "out-of-memory"},
};

template <typename Row>
const Row* findIn(std::span<const Row> table, std::string_view code) {
    const auto row =
        std::find_if(table.begin(), table.end(), [code](const Row& r) { return r.code == code; });
    return row == table.end() ? nullptr : &*row;
}

}  // namespace

std::span<const ReasonWords> reasonTable() {
    return kReasons;
}
std::span<const CodeWords> statusTable() {
    return kStatuses;
}
std::span<const CodeWords> restrictionTable() {
    return kRestrictions;
}
std::span<const CodeWords> lapseRuleTable() {
    return kLapseRules;
}
std::span<const CodeWords> verdictTable() {
    return kVerdicts;
}

const ReasonWords* findReason(std::string_view code) {
    return findIn(reasonTable(), code);
}
const CodeWords* findStatus(std::string_view rdapStatus) {
    return findIn(statusTable(), rdapStatus);
}
const CodeWords* findRestriction(std::string_view code) {
    return findIn(restrictionTable(), code);
}
const CodeWords* findLapseRule(std::string_view code) {
    return findIn(lapseRuleTable(), code);
}
const CodeWords* findVerdict(std::string_view verdict) {
    return findIn(verdictTable(), verdict);
}

std::string_view reasonCodeFor(std::string_view reason) {
    for (const ReasonText& row : kReasonTexts) {
        if (row.prefix ? reason.starts_with(row.text) : reason == row.text) {
            return row.code;
        }
    }
    for (const CurlClass& row : kCurlClasses) {
        if (reason == curl_easy_strerror(row.error)) {
            return row.code;
        }
    }
    // Any other libcurl error is a failed transfer; any other text a failed lookup.
    for (int error = 1; error < CURL_LAST; ++error) {
        if (reason == curl_easy_strerror(static_cast<CURLcode>(error))) {
            return "transfer-failed";
        }
    }
    return "lookup-failed";
}

std::string codesJson() {
    using json = nlohmann::ordered_json;
    json reasons = json::object();
    for (const ReasonWords& row : kReasons) {
        reasons[std::string(row.code)] = {
            {"en", row.en}, {"zh", row.zh}, {"advice", row.adviceZh}, {"advice_en", row.adviceEn}};
    }
    auto table = [](std::span<const CodeWords> rows) {
        json out = json::object();
        for (const CodeWords& row : rows) {
            out[std::string(row.code)] = {{"en", row.en}, {"zh", row.zh}};
        }
        return out;
    };
    return json{{"reasons", std::move(reasons)},
                {"statuses", table(kStatuses)},
                {"restrictions", table(kRestrictions)},
                {"lapse_rules", table(kLapseRules)},
                {"verdicts", table(kVerdicts)}}
        .dump();
}

}  // namespace domainreg::registry
