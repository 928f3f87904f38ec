#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Internal to registry/engine/.
// The fleet's turns for registries with an interval (FleetPacing): one instance of the fleet
// at a time sends such a registry a request. A turn is asked for without blocking the
// scheduler's thread and answered on any thread; the scheduler takes the answers on its own.
namespace domainreg::registry {

struct FleetPacing;

// One registry's turn.
struct FleetTurn {
    using Clock = std::chrono::steady_clock;
    enum class State { None, Asking, Granted };
    State state = State::None;
    Clock::time_point at{};  // None: not to be asked before; Granted: when it came

    // When a registry waiting for its turn is to be looked at again; min() when an answer
    // will wake the scheduler instead.
    Clock::time_point askAgainAt() const { return state == State::None ? at : Clock::time_point{}; }
    bool asking() const { return state == State::Asking; }
    // A turn used, or not used when nothing was to be sent, lapses.
    void lapse() { state = State::None; }
};

class FleetTurns {
public:
    using Clock = FleetTurn::Clock;

    // `fleet` outlives this. `wake` wakes the scheduler's thread (any thread).
    FleetTurns(const FleetPacing& fleet, std::chrono::milliseconds connectTimeout,
               std::function<void()> wake)
        : m_fleet(fleet), m_connectTimeout(connectTimeout), m_wake(std::move(wake)) {}

    // Whether `turn` lets registry `key`, paced `interval` apart, be sent a request now: always
    // without an interval or a fleet. Asks the fleet for the turn when not and `wanted` (names
    // are queued).
    bool has(FleetTurn& turn, const std::string& key, std::chrono::milliseconds interval,
             bool wanted, Clock::time_point now);
    // Whether the fleet hears of each request's going out for a registry paced `interval`.
    bool toldOfSending(std::chrono::milliseconds interval) const;
    // The scheduler's thread: hands the answers that came to the turns `turnOf(key)` gives.
    void takeAnswers(Clock::time_point now,
                     const std::function<FleetTurn&(const std::string& key)>& turnOf);

private:
    const FleetPacing& m_fleet;
    std::chrono::milliseconds m_connectTimeout;
    std::function<void()> m_wake;
    std::mutex m_mutex;                                                        // guards m_answers
    std::vector<std::pair<std::string, std::chrono::milliseconds>> m_answers;  // key, wait
};

}  // namespace domainreg::registry
