/*
 * Implements the state that the soak's threads share: load notifications to wait on, the fault
 * list, an interruptible pause and the engine's ring counts. Notifications, faults, ring counts
 * and figures each have a mutex of their own, and readers get copies.
 */
#include "SoakContext.h"

#include <cstdio>
#include <thread>

namespace vantor::soak
{
    using K = VantorHostEngineXPC::StatsKeys;

    void Notifications::loadCompletedWithName (std::optional<std::string> name, double, double, bool, double, double, double, double,
                                               std::optional<std::string> error)
    {
        std::lock_guard<std::mutex> l (lock);
        // Failed loads count too, so a waiter wakes for them and finds the error text.
        ++loads;
        lastName = name.value_or ("");
        lastError = error.value_or ("");
        changed.notify_all();
    }

    int Notifications::loadCount()
    {
        std::lock_guard<std::mutex> l (lock);
        return loads;
    }

    std::string Notifications::waitForLoad (int before, double timeoutSeconds)
    {
        std::unique_lock<std::mutex> l (lock);
        // The count is compared rather than the wake-up itself, so a load that completed before
        // the wait still satisfies it: with before at 4 and loads at 5 it returns at once. An
        // empty result means the load reported no error.
        if (! changed.wait_for (l, std::chrono::duration<double> (timeoutSeconds), [&] { return loads > before; }))
            return "no load notification within " + std::to_string ((int) timeoutSeconds) + " s";
        return lastError;
    }

    void Faults::add (std::string text)
    {
        std::lock_guard<std::mutex> l (lock);
        // Printing under the lock keeps the printed order the same as the list's, and comes before
        // the text is moved away.
        std::fprintf (stderr, "soak: FAULT: %s\n", text.c_str());
        list.push_back (std::move (text));
    }

    std::vector<std::string> Faults::all()
    {
        std::lock_guard<std::mutex> l (lock);
        return list;
    }

    double number (const VantorValue::Map& m, const char* key)
    {
        const auto it = m.find (key);
        if (it == m.end())
            return 0;
        switch (it->second.kind())
        {
            case VantorValue::Kind::integer: return (double) it->second.asInteger();
            case VantorValue::Kind::float32: return it->second.asFloat();
            case VantorValue::Kind::float64: return it->second.asDouble();
            default:                         return 0;
        }
    }

    void SoakContext::pause (double s)
    {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (s));
        // Sleeping in 20 ms slices lets a long pause notice the stop flag soon after it is set.
        while (! stopActivity.load() && Clock::now() < until)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    std::optional<VantorValue::Map> SoakContext::fetchRingCount()
    {
        // The engine takes its counts somewhere between these two readings, so the pair bounds the
        // recording position they belong to.
        const auto before = recorder->position();
        auto stats = client->fetchEngineStats();
        const auto after = recorder->position();

        if (! ok (stats, "engine stats fetch", faults))
            return std::nullopt;

        const auto& m = *stats.value;
        engineXruns = (std::int64_t) number (m, K::xruns);
        // Locked only after the reply is in, so a slow request doesn't hold up other threads; a
        // failed one adds no entry.
        std::lock_guard<std::mutex> l (countsLock);
        ringCounts.push_back ({ before, after, (std::int64_t) number (m, K::remoteInputDropped),
                                (std::int64_t) number (m, K::remoteInputPadded) });
        return m;
    }

    StreamChecker::Figures SoakContext::figuresSoFar()
    {
        std::lock_guard<std::mutex> l (figuresLock);
        return figures;
    }
}
