#include "cli/words.h"

#include <cstdlib>

namespace domainreg::cli {

namespace {

struct MessageWords {
    Message message;
    std::string_view en;
    std::string_view zh;
};

constexpr MessageWords kMessages[] = {
    {Message::NoService, "no check service answers at %1; asking the registries from this process",
     "%1 上没有查询服务答复；改由本程序直接询问注册局"},
    {Message::Interrupted, "interrupted", "已中断"},
    {Message::Answered, "%1 of %2 names answered", "共 %2 个域名，已答复 %1 个"},
    {Message::NotChecked, "%1 not checked", "%1 个未查询"},
    {Message::ServiceBusy,
     "the service is busy (429): waiting %1 s, then sending %2 names at a time",
     "查询服务繁忙（429）：等待 %1 秒，之后每次发送 %2 个域名"},
    {Message::NotValid, "%1 not valid, the first %2", "%1 个域名无效，第一个是 %2"},
    {Message::Waiting, "waiting for %1, about %2 s", "正在等待 %1，约 %2 秒"},
    {Message::TableName, "name", "域名"},
    {Message::TableVerdict, "verdict", "结果"},
    {Message::TableExpires, "expires", "到期日"},
    {Message::TableStatus, "status", "状态"},
    {Message::TableRegistrar, "registrar", "注册商"},
};

bool isSet(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

Language languageOf(const char* lcAll, const char* lcMessages, const char* lang) {
    for (const char* value : {lcAll, lcMessages, lang}) {
        if (isSet(value)) {
            const std::string_view locale(value);
            return locale.starts_with("zh") ? Language::Chinese : Language::English;
        }
    }
    return Language::English;
}

Language userLanguage() {
    return languageOf(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

std::string_view words(Message message, Language language) {
    for (const MessageWords& row : kMessages) {
        if (row.message == message) {
            return language == Language::Chinese ? row.zh : row.en;
        }
    }
    return {};
}

std::string say(Message message, Language language, std::string_view first,
                std::string_view second) {
    std::string text(words(message, language));
    for (const auto& [mark, value] : {std::pair{"%1", first}, std::pair{"%2", second}}) {
        if (const std::size_t at = text.find(mark); at != std::string::npos) {
            text.replace(at, 2, value);
        }
    }
    return text;
}

std::string verdictWords(std::string_view verdict, Language language) {
    const registry::CodeWords* row = registry::findVerdict(verdict);
    return std::string(row ? registry::words(*row, language) : verdict);
}

std::string statusWords(const Answer& answer, Language language) {
    const std::string_view separator = language == Language::Chinese ? "，" : ", ";
    std::string text;
    if (!answer.statuses.empty()) {
        for (const std::string& status : answer.statuses) {
            const registry::CodeWords* row = registry::findStatus(status);
            text += text.empty() ? "" : separator;
            text += language == Language::Chinese && row ? row->zh : std::string_view(status);
        }
        return text;
    }
    const registry::ReasonWords* reason = registry::findReason(answer.reasonCode);
    if (language != Language::Chinese || !reason) {
        return answer.why;  // the service's own English text says most
    }
    return std::string(reason->zh) + "（" + std::string(reason->adviceZh) + "）";
}

}  // namespace domainreg::cli
