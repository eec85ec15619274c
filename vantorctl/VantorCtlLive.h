#pragma once

#include "VantorCtlSession.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace VantorCtl
{
struct LiveOptions
{
    std::string inputDevice;   // empty: the default input
    std::string pair;          // index or name; empty: the first pair
    double seconds = 0;        // 0: until stopped
};

struct LiveResult
{
    std::int64_t framesPushed = 0;     // captured frames handed to the pusher, skipped ones included
    std::int64_t framesSkipped = 0;    // at the extension's rate: left out after the sender was held up
    std::int64_t framesPadded = 0;     // silence the extension played for late input meanwhile
    double sampleRate = 0;
    std::string deviceName, pairName, error;
};

/** Captures a local input pair and streams it to the extension until stop is set (or the
    given seconds have passed). Runs the framework's message loop on the calling thread, which
    must be the main thread. */
LiveResult runLive (VantorHostSession& client, const LiveOptions& options, const std::atomic<bool>& stop, Output& out);
} // namespace VantorCtl
