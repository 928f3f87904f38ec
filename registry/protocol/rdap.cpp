#include "registry/protocol/rdap.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/asciitext.h"
#include "registry/text/jsonsax.h"
#include "registry/text/timestamps.h"

namespace domainreg::registry {

namespace {

using Date = DetailsCollector::Date;

struct EventName {
    std::string_view action;
    Date date;
};

// The events kept; others ("last update of RDAP database", "transfer", ...) are read past.
constexpr EventName kEventNames[] = {
    {"registration", Date::Registered},
    {"expiration", Date::Expires},
    {"last changed", Date::Updated},
    {"deletion", Date::Deletion},
};

// What an object or array is, by where it stands in the domain object.
enum class Place {
    Skip,  // read past
    Root,
    Statuses,
    Events,
    Event,
    Entities,
    Entity,
    Roles,
    Vcard,  // ["vcard", [properties]]
    VcardProperties,
    VcardProperty,  // [name, parameters, type, value]
    Nameservers,
    Nameserver,
};

// The members read, each in the objects it belongs to.
enum class Member {
    Other,
    ObjectClassName,
    LdhName,
    Status,
    Events,
    Entities,
    Nameservers,
    EventAction,
    EventDate,
    Roles,
    VcardArray,
};

struct MemberName {
    Place place;
    std::string_view key;
    Member member;
};

constexpr MemberName kMemberNames[] = {
    {Place::Root, "objectClassName", Member::ObjectClassName},
    {Place::Root, "ldhName", Member::LdhName},
    {Place::Root, "status", Member::Status},
    {Place::Root, "events", Member::Events},
    {Place::Root, "entities", Member::Entities},
    {Place::Root, "nameservers", Member::Nameservers},
    {Place::Event, "eventAction", Member::EventAction},
    {Place::Event, "eventDate", Member::EventDate},
    {Place::Entity, "roles", Member::Roles},
    {Place::Entity, "vcardArray", Member::VcardArray},
    {Place::Entity, "entities", Member::Entities},
    {Place::Nameserver, "ldhName", Member::LdhName},
};

enum class Kind { Object, Array, String, Other };

// One open object or array.
struct Frame {
    Place place = Place::Skip;
    Member member = Member::Other;  // objects: the member whose value comes next
    std::size_t index = 0;          // arrays: elements so far
    unsigned seen = 0;              // objects: a bit per member met
    std::optional<std::string> action;
    std::optional<std::string> text;  // an event's date, an entity's "fn"
    bool flag = false;                // an entity with the registrar role; a property that is "fn"
    bool sponsor = false;             // an entity with the sponsor role
};

// An entity with the registrar role, by its "fn".
struct RegistrarEntity {
    std::string name;
    bool sponsor = false;
};

// A top-level member that decides the verdict: its first string, and whether it came again
// with anything else.
struct VerdictMember {
    bool seen = false;
    std::optional<std::string> text;
};

// Reads the top-level "objectClassName" and "ldhName" and the details, in one pass; any other
// member, however large or deep (within the bound), is read past and dropped.
struct RdapDomainReader : DepthLimitedSax {
    bool topIsObject = false;
    bool conflict = false;  // a verdict member repeated with another value
    VerdictMember objectClassName;
    VerdictMember ldhName;
    DetailsCollector details;
    std::vector<Frame> frames;
    std::size_t entities = 0;
    std::vector<RegistrarEntity> registrars;

    // Some registries list more than one entity with the registrar role (the sponsoring one
    // and others). The registrar is the one whose roles include "sponsor" when exactly one name
    // has it, else the one name every registrar entity shares; otherwise it stays empty and the
    // other details are kept.
    void chooseRegistrar() {
        const RegistrarEntity* chosen = nullptr;
        bool decided = true;
        for (const bool bySponsor : {true, false}) {
            chosen = nullptr;
            decided = true;
            for (const RegistrarEntity& entity : registrars) {
                if (bySponsor && !entity.sponsor) {
                    continue;
                }
                decided = decided && (!chosen || chosen->name == entity.name);
                chosen = chosen ? chosen : &entity;
            }
            if (chosen) {
                break;
            }
        }
        if (chosen && decided) {
            details.setRegistrar(chosen->name);
        }
    }

    bool start_object(std::size_t size) {
        open(Kind::Object);
        return DepthLimitedSax::start_object(size);
    }
    bool start_array(std::size_t size) {
        open(Kind::Array);
        return DepthLimitedSax::start_array(size);
    }
    bool end_object() {
        finish(frames.back());
        frames.pop_back();
        return DepthLimitedSax::end_object();
    }
    bool end_array() {
        frames.pop_back();
        return DepthLimitedSax::end_array();
    }
    bool key(std::string& name) {
        Frame& frame = frames.back();
        frame.member = Member::Other;
        for (const MemberName& entry : kMemberNames) {
            if (entry.place == frame.place && entry.key == name) {
                frame.member = entry.member;
                break;
            }
        }
        if (frame.member == Member::Other) {
            return true;
        }
        const unsigned bit = 1u << static_cast<unsigned>(frame.member);
        const bool verdictMember =
            frame.place == Place::Root &&
            (frame.member == Member::ObjectClassName || frame.member == Member::LdhName);
        if ((frame.seen & bit) != 0 && !verdictMember) {
            details.setMalformed();  // a detail given twice
        }
        frame.seen |= bit;
        return true;
    }
    bool string(std::string& value) {
        placeValue(Kind::String, &value);
        return true;
    }
    bool null() { return other(); }
    bool boolean(bool) { return other(); }
    bool number_integer(json::number_integer_t) { return other(); }
    bool number_unsigned(json::number_unsigned_t) { return other(); }
    bool number_float(json::number_float_t, const std::string&) { return other(); }

private:
    void open(Kind kind) {
        Frame frame;
        frame.place = placeValue(kind, nullptr);
        frames.push_back(std::move(frame));
    }
    bool other() {
        placeValue(Kind::Other, nullptr);
        return true;
    }

    // A value of the wrong kind makes the details malformed.
    Place expect(Kind kind, Kind wanted, Place place) {
        if (kind != wanted) {
            details.setMalformed();
            return Place::Skip;
        }
        return place;
    }

    void noteVerdictMember(VerdictMember& member, Kind kind, const std::string* text) {
        const bool isString = kind == Kind::String;
        if (member.seen && !(isString && member.text && *member.text == *text)) {
            conflict = true;
        }
        if (!member.seen && isString) {
            member.text = *text;
        }
        member.seen = true;
    }

    Frame* innermost(Place place) {
        for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
            if (frame->place == place) {
                return &*frame;
            }
        }
        return nullptr;
    }

    Place entity(Kind kind) {
        if (expect(kind, Kind::Object, Place::Entity) == Place::Skip) {
            return Place::Skip;
        }
        std::size_t depth = 0;
        for (const Frame& frame : frames) {
            depth += frame.place == Place::Entity ? 1 : 0;
        }
        if (depth >= kMaxEntityDepth || entities >= kMaxEntities) {
            return Place::Skip;
        }
        ++entities;
        return Place::Entity;
    }

    // Takes in one value (`text` for a string) and gives the place of the object or array it
    // opens.
    Place placeValue(Kind kind, const std::string* text) {
        if (frames.empty()) {
            topIsObject = kind == Kind::Object;
            return topIsObject ? Place::Root : Place::Skip;
        }
        Frame& parent = frames.back();
        const std::size_t index = parent.index++;
        const Member member = std::exchange(parent.member, Member::Other);
        switch (parent.place) {
            case Place::Skip:
                return Place::Skip;
            case Place::Root:
                switch (member) {
                    case Member::ObjectClassName:
                        noteVerdictMember(objectClassName, kind, text);
                        return Place::Skip;
                    case Member::LdhName:
                        noteVerdictMember(ldhName, kind, text);
                        return Place::Skip;
                    case Member::Status:
                        return expect(kind, Kind::Array, Place::Statuses);
                    case Member::Events:
                        return expect(kind, Kind::Array, Place::Events);
                    case Member::Entities:
                        return expect(kind, Kind::Array, Place::Entities);
                    case Member::Nameservers:
                        return expect(kind, Kind::Array, Place::Nameservers);
                    default:
                        return Place::Skip;
                }
            case Place::Statuses:
                if (index < kMaxStatuses &&
                    expect(kind, Kind::String, Place::Statuses) != Place::Skip) {
                    details.addStatus(*text);
                }
                return Place::Skip;
            case Place::Events:
                return index < kMaxEvents ? expect(kind, Kind::Object, Place::Event) : Place::Skip;
            case Place::Event:
                if ((member == Member::EventAction || member == Member::EventDate) &&
                    expect(kind, Kind::String, Place::Event) != Place::Skip) {
                    (member == Member::EventAction ? parent.action : parent.text) = *text;
                }
                return Place::Skip;
            case Place::Entities:
                return entity(kind);
            case Place::Entity:
                switch (member) {
                    case Member::Roles:
                        return expect(kind, Kind::Array, Place::Roles);
                    case Member::VcardArray:
                        return expect(kind, Kind::Array, Place::Vcard);
                    case Member::Entities:
                        return expect(kind, Kind::Array, Place::Entities);
                    default:
                        return Place::Skip;
                }
            case Place::Roles:
                if (expect(kind, Kind::String, Place::Roles) != Place::Skip) {
                    Frame* owner = innermost(Place::Entity);
                    owner->flag = owner->flag || equalsIgnoringAsciiCase(*text, "registrar");
                    owner->sponsor = owner->sponsor || equalsIgnoringAsciiCase(*text, "sponsor");
                }
                return Place::Skip;
            case Place::Vcard:
                if (index == 0) {
                    if (kind != Kind::String || *text != "vcard") {
                        details.setMalformed();
                    }
                    return Place::Skip;
                }
                return index == 1 ? expect(kind, Kind::Array, Place::VcardProperties) : Place::Skip;
            case Place::VcardProperties:
                return expect(kind, Kind::Array, Place::VcardProperty);
            case Place::VcardProperty:
                if (index == 0) {
                    parent.flag = expect(kind, Kind::String, Place::VcardProperty) != Place::Skip &&
                                  equalsIgnoringAsciiCase(*text, "fn");
                } else if (index == 3 && parent.flag &&
                           expect(kind, Kind::String, Place::VcardProperty) != Place::Skip) {
                    Frame* owner = innermost(Place::Entity);
                    if (!owner->text) {
                        owner->text = *text;
                    }
                }
                return Place::Skip;
            case Place::Nameservers:
                return index < kMaxNameservers ? expect(kind, Kind::Object, Place::Nameserver)
                                               : Place::Skip;
            case Place::Nameserver:
                if (member == Member::LdhName &&
                    expect(kind, Kind::String, Place::Nameserver) != Place::Skip) {
                    details.addNameserver(*text);
                }
                return Place::Skip;
        }
        return Place::Skip;
    }

    // What a closed object adds to the details.
    void finish(const Frame& frame) {
        if (frame.place == Place::Entity && frame.flag && frame.text) {
            registrars.push_back({*frame.text, frame.sponsor});
        }
        if (frame.place != Place::Event || !frame.action) {
            return;
        }
        for (const EventName& entry : kEventNames) {
            if (equalsIgnoringAsciiCase(*frame.action, entry.action)) {
                details.setDate(entry.date, frame.text ? parseRfc3339(*frame.text) : std::nullopt);
            }
        }
    }
};

}  // namespace

Classification classifyRdap(long status, std::string_view body, std::string_view name) {
    if (status == 404) {
        return {Verdict::Free, {}};
    }
    if (status != 200 || name.empty()) {
        return {};
    }
    RdapDomainReader reader;
    if (!saxParse(body, reader) || !reader.topIsObject || reader.conflict) {
        return {};
    }
    if (reader.objectClassName.text != "domain" || !reader.ldhName.text) {
        return {};
    }
    std::string_view ldhName = *reader.ldhName.text;
    if (ldhName.ends_with('.')) {
        ldhName.remove_suffix(1);
    }
    if (!equalsIgnoringAsciiCase(ldhName, name)) {
        return {};
    }
    reader.chooseRegistrar();
    return {Verdict::Registered, reader.details.take()};
}

}  // namespace domainreg::registry
