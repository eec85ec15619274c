/*  The finished flag is set (release) as the job's last act, after everything it posted; a
    thread whose flag reads true (acquire) has only its own exit left, so joining it does not
    wait on a scan.
*/

#include "VantorPluginScanThreads.h"

#include <pthread.h>

#include <algorithm>

VantorPluginScanThreads::~VantorPluginScanThreads()
{
    joinAll();
}

void VantorPluginScanThreads::start (std::function<void()> job)
{
    joinFinished();
    scans.reserve (scans.size() + 1); // nothing may throw between the thread's start and its entry

    auto finished = std::make_shared<std::atomic<bool>> (false);
    std::thread thread ([job = std::move (job), finished]() mutable
    {
        pthread_setname_np (pthread_self(), "vantor-scan");
        job();
        job = nullptr; // what the job holds goes on this thread, before the scan counts as done
        finished->store (true, std::memory_order_release);
    });

    scans.push_back ({ std::move (thread), std::move (finished) });
}

void VantorPluginScanThreads::joinAll()
{
    for (auto& scan : scans)
        scan.thread.join();

    scans.clear();
}

int VantorPluginScanThreads::getNumRunning() const
{
    return (int) std::count_if (scans.begin(), scans.end(), [] (const Scan& scan)
    {
        return ! scan.finished->load (std::memory_order_acquire);
    });
}

void VantorPluginScanThreads::joinFinished()
{
    const auto done = std::stable_partition (scans.begin(), scans.end(), [] (const Scan& scan)
    {
        return ! scan.finished->load (std::memory_order_acquire);
    });

    for (auto it = done; it != scans.end(); ++it)
        it->thread.join();

    scans.erase (done, scans.end());
}
