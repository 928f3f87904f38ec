#pragma once

#include <cstdint>
#include <deque>

// Internal to registry/engine/.
namespace domainreg::registry {

// A queue of one client at one registry. Entries come and go only at its ends, so an entry's
// place is its number counted from the front's number; an entry taken out of the middle is
// left as a null. The front is never a null.
template <typename Entry>
struct QueueLine {
    std::deque<Entry*> entries;
    std::int64_t taken = 0;  // the front's number

    bool empty() const { return entries.empty(); }
    std::int64_t push(Entry* e) {
        entries.push_back(e);
        return taken + static_cast<std::int64_t>(entries.size()) - 1;
    }
    std::int64_t pushFront(Entry* e) {
        entries.push_front(e);
        return --taken;
    }
    Entry* pop() {
        Entry* e = entries.front();
        entries.pop_front();
        ++taken;
        trim();
        return e;
    }
    void remove(std::int64_t place) {
        entries[static_cast<std::size_t>(place - taken)] = nullptr;
        trim();
    }
    void trim() {
        while (!entries.empty() && !entries.front()) {
            entries.pop_front();
            ++taken;
        }
    }
};

}  // namespace domainreg::registry
