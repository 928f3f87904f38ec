// Any bulk body is read or refused with 400/413; the names read are what was sent, each name
// resolves to a registrable name or an error, and every line the service would write for them
// is one line of valid JSON.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "registry/answers/answerjson.h"
#include "service/apirequest.h"

namespace {

using namespace domainreg;
using service::BodyType;

constexpr std::size_t kMaxNames = 64;

const service::SuffixDirectory& directory() {
    static const service::SuffixDirectory suffixes(std::make_shared<registry::RoutingHolder>());
    return suffixes;
}

void requireOneJsonLine(const std::string& line) {
    require(line.find('\n') == std::string::npos);
    require(nlohmann::json::accept(line));
}

void checkName(const std::string& input) {
    const service::ApiName resolved = directory().resolve(input);
    if (!resolved.ok()) {
        requireOneJsonLine(registry::invalidJson(input, resolved.error));
        return;
    }
    const std::string& name = resolved.domain.name;
    require(!name.empty() && name.size() <= 253);
    require(name.ends_with("." + resolved.suffix));
    for (const char c : name) {
        require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
    }
    // The A-label form is its own normal form.
    const service::ApiName again = directory().resolve(name);
    require(again.ok() && again.domain.name == name && again.suffix == resolved.suffix);
    registry::AnswerFacts facts;
    facts.name = name;
    facts.unicode = resolved.domain.unicodeName;
    facts.verdict = registry::Verdict::Free;
    facts.source = "rdap";
    requireOneJsonLine(registry::answerJson(facts, &input));
}

void checkBody(std::string_view body, BodyType type) {
    const service::BulkBody read = service::readBulkBody(body, type, kMaxNames);
    if (read.status != 0) {
        require(read.status == 400 || read.status == 413);
        require(read.names.empty() && !read.error.empty());
        requireOneJsonLine(registry::errorJson(read.error));
        return;
    }
    require(!read.names.empty() && read.names.size() <= kMaxNames);
    require(service::isUtf8(body));
    for (const std::string& name : read.names) {
        require(service::isUtf8(name));
        if (type == BodyType::Lines) {
            require(!name.empty() && name.find('\n') == std::string::npos);
            require(name.front() != ' ' && name.back() != ' ' && name.back() != '\r');
            require(body.find(name) != std::string_view::npos);
        }
        checkName(name);
    }
    if (type == BodyType::Json) {
        // Written back as a JSON array, the names read the same.
        const std::string again = nlohmann::json(read.names).dump();
        require(service::readBulkBody(again, BodyType::Json, kMaxNames).names == read.names);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    checkBody(body, BodyType::Json);
    checkBody(body, BodyType::Lines);
    return 0;
}
