#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

/** Units of work from several sources, one lane each, run one at a time on one thread (the
    main thread), the lanes taken in turn: a lane with work waits behind at most one unit of
    every other lane with work, however long their backlogs. Within a lane units run in the
    order they were posted, and one lane's next unit never starts before its previous one has
    finished, so replies at the end of each unit keep their order.

    The queue does not own a thread. It calls `wake` (from the posting thread, no lock held)
    when work is waiting and no run is scheduled; the owner then has runOne called once on the
    running thread, which wakes again while work is left. So at most one wake is outstanding,
    and other work of the running thread gets its turn between units.
*/
class VantorTurnQueue
{
public:
    using Unit = std::function<void()>;

    explicit VantorTurnQueue (std::function<void()> wake);
    ~VantorTurnQueue();

    VantorTurnQueue (const VantorTurnQueue&) = delete;
    VantorTurnQueue& operator= (const VantorTurnQueue&) = delete;

    struct Core;

    /** One source's lane. Any thread. */
    class Lane : public std::enable_shared_from_this<Lane>
    {
    public:
        explicit Lane (std::shared_ptr<Core> owner) : core (std::move (owner)) {}

        /** Queues a unit; false (and the unit is destroyed at once) after the queue closed. */
        bool post (Unit unit);

        /** Units waiting, not counting one that runs. */
        std::size_t waiting() const;

        /** Units of this lane run so far, and the most units of other lanes that started while
            one unit of this lane waited (what its turn cost it). */
        std::uint64_t unitsRun() const;
        std::uint64_t mostOtherUnitsAhead() const;

    private:
        friend class VantorTurnQueue;
        struct Entry
        {
            Unit unit;
            std::uint64_t startedAtPost = 0, ownStartedAtPost = 0;
        };

        const std::shared_ptr<Core> core;   // lanes may outlive the queue object
        std::deque<Entry> units;            // the fields below under core->lock
        bool inTurn = false, running = false;
        std::uint64_t started = 0, mostAhead = 0;
    };

    /** A new lane; it lasts as long as its holder keeps it. */
    std::shared_ptr<Lane> addLane();

    /** The running thread: runs the next unit in turn; false when none was waiting. */
    bool runOne();

    /** Drops every waiting unit (outside the lock) and refuses new ones; how many it dropped.
        A unit that runs meanwhile finishes. */
    std::size_t close();

    /** Units waiting in all lanes. */
    std::size_t waiting() const;

    struct Core
    {
        std::function<void()> wake;
        mutable std::mutex lock;
        std::vector<std::weak_ptr<Lane>> lanes;
        std::deque<std::shared_ptr<Lane>> turn;   // lanes with waiting work, not running, next first
        std::uint64_t started = 0;
        std::size_t waitingUnits = 0;
        bool wakePending = false, closed = false;
    };

private:
    const std::shared_ptr<Core> core;
};
