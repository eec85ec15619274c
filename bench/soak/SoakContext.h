#pragma once

/*  What the soak's roles share: the extension, its connection and our recorder, the faults
    seen, the load windows, the stop flags and the counts that the summary reports. Each role
    (pusher, checker feed, loads, requests, connections) runs on a thread of its own and takes
    the context by reference; the main thread owns it and outlives them.
*/

#include "SoakChecker.h"
#include "SoakRecorder.h"

#include "VantorExtensionProcess.h"
#include "VantorHostClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::soak
{
    using Clock = std::chrono::steady_clock;

    constexpr std::int64_t leadFrames = 1024;
    constexpr int pushBlockFrames = 256;
    constexpr std::int64_t windowMarginBefore = 1024;    // frames before a change request
    constexpr double windowMarginAfterSeconds = 0.25;   // after the load notification
    constexpr double warmUpSeconds = 20.0;              // before memory and descriptors count
    constexpr double rssRiseBoundKiB = 6 * 1024;        // fitted rise over the second half
    constexpr double fdRiseBound = 2.0;

    inline double seconds (Clock::duration d) { return std::chrono::duration<double> (d).count(); }

    //==============================================================================
    /** Load notifications from every connection of ours, counted. Any thread. */
    class Notifications : public VantorHostClientXPC
    {
    public:
        void engineBooted() override {}
        void editorSizeChangedWithWidth (double, double) override {}
        void deviceListChanged() override {}

        void loadCompletedWithName (std::optional<std::string> name, double, double, bool, double, double, double, double,
                                    std::optional<std::string> error) override;

        int loadCount();

        /** Waits for the load after `before`; its error text, or a text about the wait. */
        std::string waitForLoad (int before, double timeoutSeconds);

    private:
        std::mutex lock;
        std::condition_variable changed;
        int loads = 0;
        std::string lastName, lastError;
    };

    /** Faults seen by any thread, for the summary; each is also printed as it comes. */
    struct Faults
    {
        void add (std::string text);
        std::vector<std::string> all();

        std::mutex lock;
        std::vector<std::string> list;
    };

    /** Load windows in recording positions; an open one has no end yet. */
    struct Windows
    {
        std::mutex lock;
        std::vector<std::pair<std::int64_t, std::int64_t>> closed;   // taken by the checker
        struct Placed { std::int64_t start, end; int change; };   // change: the loads thread's kind
        std::vector<Placed> all;
        std::int64_t openStart = -1;
        std::int64_t count = 0;
    };

    /** A number from a reply's map, whatever its numeric kind; 0 when absent. */
    double number (const VantorValue::Map& m, const char* key);

    /** Reports a failed request as a fault; whether it succeeded. */
    template <typename T>
    bool ok (const VantorHostClient::Outcome<T>& o, const char* what, Faults& faults)
    {
        if (! o.ok())
            faults.add (std::string (what) + " failed: " + o.error);
        return o.ok();
    }

    //==============================================================================
    struct SoakContext
    {
        double duration = 600;
        double injectDropAt = -1;   // seconds into the check: the pusher leaves out one block
        bool sharedInput = true;    // the stream through the shared input, else as messages
        std::string effectPath;
        std::string logPath;

        std::unique_ptr<VantorExtensionProcess> process;
        std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>();
        std::unique_ptr<VantorHostClient> client;
        std::unique_ptr<SoakRecorder> recorder;

        Faults faults;
        Windows windows;
        std::mutex changeLock;   // loads and connection changes take turns
        std::atomic<bool> stopActivity { false }, stopPushing { false }, stopChecking { false };

        // Push times per block, on JACK's clock; written by the pusher, read by the checker.
        std::vector<std::atomic<std::int64_t>> pushTimes;
        std::atomic<std::int64_t> framesPushed { 0 };

        std::unique_ptr<StreamChecker> checker;
        std::atomic<std::int64_t> checkFrom { -1 }, checkUntil { -1 }, checkedUpTo { 0 };
        std::mutex figuresLock;
        StreamChecker::Figures figures;   // a copy for progress lines

        std::atomic<std::int64_t> loadsDone { 0 }, stateApplies { 0 }, requestsDone { 0 }, connectionsOpened { 0 };
        std::atomic<std::int64_t> engineXruns { 0 };
        std::mutex countsLock;
        std::vector<StreamChecker::RingCount> ringCounts;

        /** Sleeps for s seconds, or less when the activity stops. */
        void pause (double s);

        /** Engine stats, with the ring's counts kept beside the recording positions that
            bracket them. Any thread. */
        std::optional<VantorValue::Map> fetchRingCount();

        /** The figures as the checker feed last copied them. */
        StreamChecker::Figures figuresSoFar();
    };
}
