#include "registry/engine/fleetturns.h"

#include <algorithm>

#include "registry/engine/lookupengine.h"

namespace domainreg::registry {

namespace {

using std::chrono::milliseconds;

// A fleet's turn lives this much longer than the interval (and, when the fleet is told of the
// request's going out, the connect time-out more), for the time between Redis giving it and
// the request's start; a turn is used within kTurnFresh of its arrival or asked again.
constexpr milliseconds kTurnSlack{20};
constexpr milliseconds kTurnFresh{5};

}  // namespace

bool FleetTurns::has(FleetTurn& turn, const std::string& key, milliseconds interval, bool wanted,
                     Clock::time_point now) {
    using State = FleetTurn::State;
    if (interval.count() == 0 || !m_fleet.permit) {
        return true;
    }
    if (turn.state == State::Granted && now - turn.at <= kTurnFresh) {
        return true;
    }
    if (turn.state == State::Asking || (turn.state == State::None && now < turn.at) || !wanted) {
        return false;
    }
    turn.state = State::Asking;
    // With the request's going out told to the fleet, the turn is held until then.
    const milliseconds life =
        interval + kTurnSlack + (m_fleet.sent ? m_connectTimeout : milliseconds{0});
    m_fleet.permit(key, interval, life, [this, key](milliseconds wait) {
        {
            std::lock_guard lock(m_mutex);
            m_answers.emplace_back(key, wait);
        }
        m_wake();
    });
    return false;
}

bool FleetTurns::toldOfSending(milliseconds interval) const {
    return interval.count() > 0 && m_fleet.permit && m_fleet.sent;
}

void FleetTurns::takeAnswers(Clock::time_point now,
                             const std::function<FleetTurn&(const std::string& key)>& turnOf) {
    std::vector<std::pair<std::string, milliseconds>> answered;
    {
        std::lock_guard lock(m_mutex);
        answered.swap(m_answers);
    }
    for (const auto& [key, wait] : answered) {
        FleetTurn& turn = turnOf(key);
        turn.state = wait.count() <= 0 ? FleetTurn::State::Granted : FleetTurn::State::None;
        turn.at = now + std::max(wait, milliseconds{0});
    }
}

}  // namespace domainreg::registry
