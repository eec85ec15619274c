#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

/** The plug-in scan threads of one engine. Each scan runs on a short-lived thread of its own;
    none is ever detached, so whoever owns this object can wait for every scan before the
    process tears down what a scan touches (JUCE's VST3 module cache, the message manager).

    Message thread only. Finished threads are joined when the next one starts.
*/
class VantorPluginScanThreads
{
public:
    VantorPluginScanThreads() = default;
    /** Waits for every scan still running. */
    ~VantorPluginScanThreads();

    /** Runs job on a new thread. Throws std::system_error when no thread can be started (the
        job is then not run). */
    void start (std::function<void()> job);

    /** Waits until every scan has returned. */
    void joinAll();

    /** Scans whose job has not yet returned; for diagnostics and tests. */
    int getNumRunning() const;

private:
    struct Scan
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void joinFinished();

    std::vector<Scan> scans;

    VantorPluginScanThreads (const VantorPluginScanThreads&) = delete;
    VantorPluginScanThreads& operator= (const VantorPluginScanThreads&) = delete;
};
