#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "VantorOutputRecorder.h"

namespace VantorCtl
{
/** When a push left (VantorOutputRecorder::now()), and the first frame it carried. */
struct PushStamp
{
    std::int64_t firstFrame = 0;
    std::uint64_t microseconds = 0;
};

/** How long pushed samples took to reach the output: the recording is lined up with what was
    pushed by cross-correlation, then each push's delay is the time its first sample arrived at
    the recorder minus the time it was sent, in samples. Measured on the clock rather than on
    JACK's frame counter, whose estimate between cycles drifts on a loaded machine. */
struct PushDelay
{
    bool measured = false;
    std::string why;                     // when not measured
    std::int64_t firstPlayedAt = 0;      // where the first pushed frame lies in the recording
    std::vector<double> perPush;         // samples, one per push that played inside the recording
    double median = 0, minimum = 0, maximum = 0;
};

PushDelay measurePushDelay (const std::vector<float>& pushed, const std::vector<float>& recorded,
                            const std::vector<VantorOutputRecorder::BlockTime>& arrivals, const std::vector<PushStamp>& stamps,
                            double sampleRate);

struct Level
{
    double rmsDb = -200, peakDb = -200;
};

/** Both channels together, over [start, start + count). */
Level measureLevel (const std::vector<float>& left, const std::vector<float>& right, std::size_t start, std::size_t count);

std::string formatDb (double db);
} // namespace VantorCtl
