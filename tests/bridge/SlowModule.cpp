// A module that takes longer to load than the host waits for pending loads: its loader-run
// constructor sleeps. It exports no plug-in factory, so the load then fails.
#include <chrono>
#include <thread>

namespace
{
    struct SlowToLoad
    {
        SlowToLoad() { std::this_thread::sleep_for (std::chrono::seconds (8)); }
    } slowToLoad;
}
