/*
 * Holds the binary's one instance counter and exports its value under an unmangled C name.
 */
#include "LiveInstances.h"

std::atomic<int>& vantor::testplugin::liveInstances() noexcept
{
    static std::atomic<int> count { 0 };
    return count;
}

extern "C" __attribute__ ((visibility ("default"))) int vantorTestPluginLiveInstances()
{
    return vantor::testplugin::liveInstances().load();
}
