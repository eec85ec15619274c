#pragma once

#include "VantorCtlSession.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

/** The sample rate of the JACK server that JACK_DEFAULT_SERVER names, if one answers. */
std::optional<double> jackSampleRate();

struct StreamResult
{
    std::int64_t framesPushed = 0;
    bool interrupted = false;
    std::string error;   // empty on success
};

/** The extension keeps at most 2048 frames waiting: a push and the one ahead of it must fit. */
constexpr int maxStreamBlock = 1024;

/** Pushes stereo audio at real-time pace (one push ahead of the clock, within what the
    extension's remote input keeps waiting), showing progress, until the end or until stop is
    set; then waits until what was pushed has had time to play. beforePush, if given, is called
    with the first frame of each push just before it is sent. */
StreamResult streamAudio (VantorHostSession& client, const std::vector<float>& left, const std::vector<float>& right,
                          double sampleRate, int blockFrames, const std::atomic<bool>& stop, Output& out,
                          const std::string& label, const std::function<void (std::int64_t)>& beforePush = {});
