#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/answer.h"
#include "registry/text/codes.h"

// The command's words in the user's language: the locale's (LC_ALL, then LC_MESSAGES, then
// LANG) when it names Chinese, else English. Codes' words come from registry/codes.h.
namespace domainreg::cli {

using registry::Language;

// The language of the locale in `lcAll`, `lcMessages`, `lang` (POSIX order: the first one set
// and not empty wins); Chinese for "zh", "zh_CN.UTF-8", "zh_TW" and the like.
Language languageOf(const char* lcAll, const char* lcMessages, const char* lang);
// The language of this process's environment.
Language userLanguage();

// The command's own sentences.
enum class Message {
    NoService,    // "no check service answers at %1; asking the registries from this process"
    Interrupted,  // the summary's start
    Answered,     // "%1 of %2 names answered"
    NotChecked,   // "%1 not checked"
    ServiceBusy,  // "the service is busy (429): waiting %1 s, then sending %2 names at a time"
    NotValid,     // "%1 names are not valid, the first %2"
    Waiting,      // "waiting for %1, about %2 s": a registry makes names wait
    TableName,    // the table's header cells
    TableVerdict,
    TableExpires,
    TableStatus,
    TableRegistrar,
};
std::string_view words(Message message, Language language);
// `message` with %1, %2 replaced by `first`, `second`.
std::string say(Message message, Language language, std::string_view first = {},
                std::string_view second = {});

// A verdict's word ("registered", "已注册"); the verdict itself when the table lacks it.
std::string verdictWords(std::string_view verdict, Language language);
// The status cell: the registry's statuses in words, else why there is no verdict (the
// reason's words and what to do, from its code; the service's text for a code not known).
std::string statusWords(const Answer& answer, Language language);

}  // namespace domainreg::cli
