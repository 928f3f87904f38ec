// Any RDAP answer reads as one verdict: 404 is always Free, other statuses but 200 always
// Unknown, and Registered only for a JSON object whose own class and name say so. Its details
// stay within their bounds and hold nothing the answer did not say.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/detailchecks.h"
#include "fuzz/require.h"
#include "registry/protocol/rdap.h"

using domainreg::registry::Classification;
using domainreg::registry::classifyRdap;
using domainreg::registry::Verdict;
using json = nlohmann::json;

namespace {

// The first input byte picks one by remainder, so 0 gives 200 and 5 gives 404. The last two stand
// for the statuses that are neither.
constexpr long kStatuses[] = {200, 404, 500, 301};
constexpr std::string_view kName = "example.com";

// Strips spaces and tabs only. Blank text returns early, so the second search always finds a
// character: " ok " has first 1 and last 2, giving a length of 2.
std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// The string member `key` of `object`, or nullptr; never throws.
const std::string* stringMember(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                       : nullptr;
}

// A missing member and one of another type both give nullptr, so the searches below treat
// malformed parts as absent. The pointer refers into the document and is valid only while that
// lives.
const json* arrayMember(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_array() ? &*found : nullptr;
}

// Works forwards from the document: each string is trimmed, mapped if rdapStatusForEpp knows it,
// lowered, and then compared with the kept status. Nothing has to be mapped back, and several raw
// values may lead to the same status.
bool anyStatusGives(const json& domain, const std::string& status) {
    const json* statuses = arrayMember(domain, "status");
    if (statuses == nullptr) {
        return false;
    }
    for (const json& value : *statuses) {
        if (!value.is_string()) {
            continue;
        }
        const std::string text = trimmed(value.get_ref<const std::string&>());
        const auto mapped = domainreg::registry::rdapStatusForEpp(text);
        if (asciiLowered(mapped ? *mapped : text) == status) {
            return true;
        }
    }
    return false;
}

// Brings each ldhName to the form requireBoundedDetails demands of kept names, lower-case and
// without a final dot: " NS1.Example.COM. " becomes "ns1.example.com". Trimming comes first, or
// the trailing space would hide the dot.
bool anyNameserverIs(const json& domain, const std::string& name) {
    const json* nameservers = arrayMember(domain, "nameservers");
    if (nameservers == nullptr) {
        return false;
    }
    for (const json& nameserver : *nameservers) {
        if (const std::string* ldhName = stringMember(nameserver, "ldhName")) {
            std::string text = asciiLowered(trimmed(*ldhName));
            if (text.ends_with('.')) {
                text.pop_back();
            }
            if (text == name) {
                return true;
            }
        }
    }
    return false;
}

// A vcardArray holds a tag and then the list of properties, and each property is an array of name,
// parameters, type and value. That is why the list is read at index 1, and the name and value of a
// property at 0 and 3.
bool isRegistrarNamed(const json& entity, const std::string& name) {
    const json* roles = arrayMember(entity, "roles");
    const json* card = arrayMember(entity, "vcardArray");
    if (roles == nullptr || card == nullptr || card->size() < 2 || !(*card)[1].is_array()) {
        return false;
    }
    bool registrar = false;
    // The roles are read in full before the card, as the registrar role may stand anywhere among
    // several.
    for (const json& role : *roles) {
        registrar =
            registrar || (role.is_string() && asciiLowered(role.get<std::string>()) == "registrar");
    }
    for (const json& property : (*card)[1]) {
        // The size test must come before the indexing, because reading past the end of a const
        // JSON array is undefined.
        if (registrar && property.is_array() && property.size() >= 4 && property[0].is_string() &&
            asciiLowered(property[0].get<std::string>()) == "fn" && property[3].is_string() &&
            trimmed(property[3].get<std::string>()) == name) {
            return true;
        }
    }
    return false;
}

// Some entity, at any depth, with the registrar role and this "fn".
bool anyRegistrarNamed(const json& holder, const std::string& name) {
    const json* entities = arrayMember(holder, "entities");
    if (entities == nullptr) {
        return false;
    }
    for (const json& entity : *entities) {
        // The search goes on into an entity's own entities even when that entity is not a
        // registrar.
        if (isRegistrarNamed(entity, name) || anyRegistrarNamed(entity, name)) {
            return true;
        }
    }
    return false;
}

// Compares parsed times, not text, so a different spelling of the same moment still matches. A
// date that cannot be parsed gives an empty optional, which never equals the wanted one. When an
// action occurs more than once, one matching event is enough.
bool anyEventGives(const json& domain, const char* action, std::int64_t date) {
    const json* events = arrayMember(domain, "events");
    if (events == nullptr) {
        return false;
    }
    for (const json& event : *events) {
        const std::string* eventAction = stringMember(event, "eventAction");
        const std::string* eventDate = stringMember(event, "eventDate");
        if (eventAction != nullptr && eventDate != nullptr &&
            asciiLowered(*eventAction) == action &&
            domainreg::registry::parseRfc3339(*eventDate) == date) {
            return true;
        }
    }
    return false;
}

void requireDateFrom(const json& domain, const std::optional<std::int64_t>& date,
                     const char* action) {
    // An unset date passes, even if the document has such an event.
    require(!date || anyEventGives(domain, action, *date));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const long status = kStatuses[data[0] % std::size(kStatuses)];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Classification read = classifyRdap(status, body, kName);
    // Stands before the early returns so that it covers every status, 404 included.
    if (read.verdict != Verdict::Registered) {
        require(read.details.empty());
    }
    // The body plays no part here: even a full domain object sent with 404 must read as Free.
    if (status == 404) {
        require(read.verdict == Verdict::Free);
        return 0;
    }
    if (status != 200) {
        require(read.verdict == Verdict::Unknown);
        return 0;
    }
    // A 200 with an unreadable or unrelated body has to be Unknown, never a sign that the name is
    // free.
    require(read.verdict != Verdict::Free);
    if (read.verdict != Verdict::Registered) {
        return 0;
    }
    // Only reached for shallow documents, so building one here is safe. A document with a
    // verdict member repeated is Unknown, so the last one, which the document keeps, is the one.
    const json document = json::parse(body, nullptr, false);
    // With exceptions turned off, a failed parse gives a discarded value, which is not an object,
    // so this also requires that the body parsed.
    require(document.is_object());
    const std::string* objectClassName = stringMember(document, "objectClassName");
    require(objectClassName != nullptr && *objectClassName == "domain");
    const std::string* ldh = stringMember(document, "ldhName");
    require(ldh != nullptr);
    // The class name must match exactly, but the domain name may differ in case and carry one
    // final dot: "Example.COM." still counts as kName.
    std::string ldhName = asciiLowered(*ldh);
    if (ldhName.ends_with('.')) {
        ldhName.pop_back();
    }
    require(ldhName == kName);

    // Details given twice are malformed, so every kept value is in the document too.
    const domainreg::registry::DomainDetails& details = read.details;
    // The checks from here on run one way: what was kept must be in the document, but the document
    // may hold more, such as values beyond the limits.
    requireBoundedDetails(details);
    for (const std::string& value : details.statuses) {
        require(anyStatusGives(document, value));
    }
    for (const std::string& name : details.nameservers) {
        require(anyNameserverIs(document, name));
    }
    // An empty registrar means none was kept, so it needs no matching entity.
    require(details.registrar.empty() || anyRegistrarNamed(document, details.registrar));
    // Each field is tied to its own action, so an expiry filled from the registration event fails
    // unless both dates are equal.
    requireDateFrom(document, details.registeredAt, "registration");
    requireDateFrom(document, details.expiresAt, "expiration");
    requireDateFrom(document, details.updatedAt, "last changed");
    requireDateFrom(document, details.deletionAt, "deletion");
    return 0;
}
