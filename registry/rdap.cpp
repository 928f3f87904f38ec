#include "registry/rdap.h"

#include <optional>
#include <string>

#include "registry/asciitext.h"
#include "registry/jsonsax.h"

namespace domainreg::registry {

namespace {

// Keeps the top-level "objectClassName" and "ldhName" strings of the top-level object; any
// other member, however large or deep (within the bound), is read past and dropped.
struct RdapDomainSax : DepthLimitedSax {
    enum class Member { Other, ObjectClassName, LdhName };

    bool topIsObject = false;
    bool conflict = false;  // a member repeated with another value
    Member member = Member::Other;
    std::optional<std::string> objectClassName;
    std::optional<std::string> ldhName;

    bool start_object(std::size_t size) {
        if (depth == 0) {
            topIsObject = true;
        }
        member = Member::Other;
        return DepthLimitedSax::start_object(size);
    }
    bool start_array(std::size_t size) {
        member = Member::Other;
        return DepthLimitedSax::start_array(size);
    }
    bool key(std::string& name) {
        member = Member::Other;
        if (depth == 1) {
            if (name == "objectClassName") {
                member = Member::ObjectClassName;
            } else if (name == "ldhName") {
                member = Member::LdhName;
            }
        }
        return true;
    }
    bool string(std::string& value) {
        if (depth == 1 && member != Member::Other) {
            auto& slot = member == Member::LdhName ? ldhName : objectClassName;
            if (slot && *slot != value) {
                conflict = true;
            }
            slot = std::move(value);
        }
        member = Member::Other;
        return true;
    }
};

}  // namespace

Verdict classifyRdap(long status, std::string_view body, std::string_view name) {
    if (status == 404) {
        return Verdict::Free;
    }
    if (status != 200 || name.empty()) {
        return Verdict::Unknown;
    }
    RdapDomainSax sax;
    if (!saxParse(body, sax) || !sax.topIsObject || sax.conflict) {
        return Verdict::Unknown;
    }
    if (sax.objectClassName != "domain" || !sax.ldhName) {
        return Verdict::Unknown;
    }
    std::string_view ldhName = *sax.ldhName;
    if (ldhName.ends_with('.')) {
        ldhName.remove_suffix(1);
    }
    return equalsIgnoringAsciiCase(ldhName, name) ? Verdict::Registered : Verdict::Unknown;
}

}  // namespace domainreg::registry
