/*
 * Shares one thread among several lanes by running a single unit per call of runOne. Lanes with
 * waiting work stand in the turn list; runOne takes the front lane, runs its oldest unit without
 * the lock and puts the lane at the back if it has more. post and runOne both ask for the next
 * wake, and wakePending keeps them from asking twice. All of this state sits under the one lock in
 * Core.
 */
#include "VantorTurnQueue.h"

#include <algorithm>
#include <utility>

VantorTurnQueue::VantorTurnQueue (std::function<void()> w) : core (std::make_shared<Core>())
{
    core->wake = std::move (w);
}

VantorTurnQueue::~VantorTurnQueue()
{
    close();
}

std::shared_ptr<VantorTurnQueue::Lane> VantorTurnQueue::addLane()
{
    auto lane = std::make_shared<Lane> (core);
    std::lock_guard<std::mutex> l (core->lock);
    // Lanes are held weakly here, so entries of released ones are cleared whenever a new one is
    // added.
    std::erase_if (core->lanes, [] (const auto& w) { return w.expired(); });
    core->lanes.push_back (lane);
    return lane;
}

bool VantorTurnQueue::Lane::post (Unit unit)
{
    bool wake = false;
    {
        std::unique_lock<std::mutex> l (core->lock);
        if (core->closed)
        {
            l.unlock();
            unit = nullptr;   // destroyed outside the lock
            return false;
        }

        // Both counters are noted so that runOne can work out how long the unit waited.
        units.push_back ({ std::move (unit), core->started, started });
        ++core->waitingUnits;
        // A running lane stays out of the turn list, or its next unit could start too early;
        // runOne puts it back afterwards.
        if (! inTurn && ! running)
        {
            inTurn = true;
            core->turn.push_back (shared_from_this());
        }
        if (! core->wakePending && ! core->turn.empty())
            wake = core->wakePending = true;
    }
    if (wake)
        core->wake();
    return true;
}

std::size_t VantorTurnQueue::Lane::waiting() const
{
    std::lock_guard<std::mutex> l (core->lock);
    return units.size();
}

std::uint64_t VantorTurnQueue::Lane::unitsRun() const
{
    std::lock_guard<std::mutex> l (core->lock);
    return started;
}

std::uint64_t VantorTurnQueue::Lane::mostOtherUnitsAhead() const
{
    std::lock_guard<std::mutex> l (core->lock);
    return mostAhead;
}

bool VantorTurnQueue::runOne()
{
    std::shared_ptr<Lane> lane;
    Unit unit;
    {
        std::lock_guard<std::mutex> l (core->lock);
        // Cleared before the unit runs, so a post to another lane meanwhile can ask for a new
        // wake.
        core->wakePending = false;
        if (core->turn.empty())
            return false;

        lane = std::move (core->turn.front());
        core->turn.pop_front();
        lane->inTurn = false;
        lane->running = true;

        // A lane in the turn list has at least one unit, so front is valid.
        auto entry = std::move (lane->units.front());
        lane->units.pop_front();
        --core->waitingUnits;
        // All starts since the post minus this lane's own: with totals going from 10 to 15 and own
        // starts from 4 to 6, 5 - 2 = 3 units of others went ahead.
        const auto othersAhead = (core->started - entry.startedAtPost) - (lane->started - entry.ownStartedAtPost);
        lane->mostAhead = std::max (lane->mostAhead, othersAhead);
        ++lane->started;
        ++core->started;
        unit = std::move (entry.unit);
    }

    unit();
    // Destroys the unit and what it captured before the lane may run again, and without the lock,
    // which is not recursive.
    unit = nullptr;

    bool wake = false;
    {
        std::lock_guard<std::mutex> l (core->lock);
        lane->running = false;
        if (! lane->units.empty() && ! lane->inTurn)
        {
            lane->inTurn = true;
            core->turn.push_back (lane);
        }
        if (! core->wakePending && ! core->turn.empty())
            wake = core->wakePending = true;
    }
    if (wake)
        core->wake();
    return true;
}

std::size_t VantorTurnQueue::close()
{
    std::vector<Lane::Entry> dropped;
    {
        std::lock_guard<std::mutex> l (core->lock);
        core->closed = true;
        for (auto& weak : core->lanes)
            if (auto lane = weak.lock())
            {
                for (auto& e : lane->units)
                    dropped.push_back (std::move (e));
                // A unit running now finds its lane empty afterwards and does not queue it again.
                lane->units.clear();
                lane->inTurn = false;
            }
        core->turn.clear();
        core->waitingUnits = 0;
    }
    return dropped.size();   // the units (and the replies they hold) go here, outside the lock
}

std::size_t VantorTurnQueue::waiting() const
{
    std::lock_guard<std::mutex> l (core->lock);
    return core->waitingUnits;
}
