// A module that takes longer to open than the host waits for pending loads: its entry point
// sleeps, then refuses, so the load fails in the end. The sleep is outside the loader's lock
// (a constructor would hold every other dlopen in the process up as well).
#include <chrono>
#include <thread>

extern "C" __attribute__ ((visibility ("default"))) bool ModuleEntry (void*)
{
    std::this_thread::sleep_for (std::chrono::seconds (8));
    return false;
}
