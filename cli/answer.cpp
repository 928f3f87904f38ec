#include "cli/answer.h"

#include <nlohmann/json.hpp>

#include "registry/answers/answerjson.h"
#include "registry/text/codes.h"

namespace domainreg::cli {

namespace {

using Json = nlohmann::ordered_json;

// A missing key, null or a value of another type gives an empty string, so optional fields need no
// checks by the caller.
std::string text(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<Answer> parseAnswer(std::string_view line) {
    Json object = Json::parse(line, nullptr, false);
    if (!object.is_object() || !object.contains("input") || !object["input"].is_string() ||
        !object.contains("verdict") || !object["verdict"].is_string()) {
        return std::nullopt;
    }
    Answer answer;
    answer.input = text(object, "input");
    answer.name = text(object, "name");
    answer.unicode = text(object, "unicode");
    answer.verdict = text(object, "verdict");
    answer.source = text(object, "source");
    answer.registry = text(object, "registry");
    answer.checkedAt = text(object, "checked_at");
    answer.expiresAt = text(object, "expires_at");
    answer.registrar = text(object, "registrar");
    answer.why = answer.verdict == "invalid" ? text(object, "error") : text(object, "reason");
    answer.reasonCode = text(object, "reason_code");
    answer.reducedFrom = text(object, "reduced_from");
    if (const auto status = object.find("status"); status != object.end() && status->is_array()) {
        for (const Json& value : *status) {
            if (value.is_string()) {
                answer.statuses.push_back(value.get<std::string>());
            }
        }
    }
    if (const auto lapse = object.find("lapse"); lapse != object.end() && lapse->is_object()) {
        const auto estimate = lapse->find("estimate");
        answer.lapse =
            Lapse{text(*lapse, "stage"), text(*lapse, "earliest_free"), text(*lapse, "basis"),
                  !(estimate != lapse->end() && estimate->is_boolean() && !estimate->get<bool>())};
    }
    answer.line = line;
    return answer;
}

Answer unknownAnswer(const std::string& input, const std::string& reason) {
    const Json object = {{"input", input},
                         {"verdict", "unknown"},
                         {"reason", reason},
                         {"reason_code", registry::reasonCodeFor(reason)}};
    return *parseAnswer(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<WaitEvent> parseWaitEvent(std::string_view line) {
    const Json object = Json::parse(line, nullptr, false);
    if (!object.is_object() || object.value("event", Json()) != "wait" ||
        !object.contains("registry") || !object["registry"].is_string()) {
        return std::nullopt;
    }
    const auto number = [&object](const char* key) {
        const auto found = object.find(key);
        return found != object.end() && found->is_number_integer() && found->get<long long>() > 0
                   ? std::min(found->get<long long>(), 86400LL * 365)
                   : 0LL;
    };
    return WaitEvent{text(object, "registry"), number("waiting"), number("seconds")};
}

Answer invalidAnswer(const std::string& input, const std::string& error,
                     std::string_view reasonCode, std::string_view reducedFrom) {
    return *parseAnswer(registry::invalidJson(input, error, reasonCode, reducedFrom));
}

}  // namespace domainreg::cli
