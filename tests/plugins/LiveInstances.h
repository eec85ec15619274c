#pragma once

#include <atomic>

/** Counts this binary's live processors, so that tests can see an instance being destroyed:
    a test finds the count through the one extra symbol a test plug-in exports,
    vantorTestPluginLiveInstances (C linkage), in the binary the host has already loaded. */
namespace vantor::testplugin
{
    std::atomic<int>& liveInstances() noexcept;

    /** A processor member: counts itself in and out. */
    struct LiveInstance
    {
        LiveInstance() noexcept  { ++liveInstances(); }
        ~LiveInstance() noexcept { --liveInstances(); }
        LiveInstance (const LiveInstance&) = delete;
        LiveInstance& operator= (const LiveInstance&) = delete;
    };
}
