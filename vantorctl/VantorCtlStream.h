#pragma once

#include "VantorCtlSession.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace VantorCtl
{
/** The sample rate of the JACK server that JACK_DEFAULT_SERVER names, if one answers. */
std::optional<double> jackSampleRate();

struct StreamResult
{
    std::int64_t framesPushed = 0;     // of the audio given, skipped ones included
    // At the device's rate:
    std::int64_t framesSkipped = 0;    // left out after late pushes (the device had played past them)
    std::int64_t framesPadded = 0;     // silence the extension played for late input during the stream
    std::int64_t framesDropped = 0;    // cut by the extension's delay bound during the stream
    double deviceSampleRate = 0;       // the extension's, which pushes were converted to
    bool interrupted = false;
    std::string error;   // empty on success
};

/** The extension keeps at most 2048 frames waiting: a push and the one ahead of it must fit. */
constexpr int maxStreamBlock = 1024;

struct StreamHooks
{
    /** Before the pusher looks at how late a push is, with the frame of the stream it would
        start at: a hook that sleeps makes that push late on purpose. */
    std::function<void (std::int64_t)> beforePush;

    /** Right after each push is sent, with the frame of the stream (of the audio given) that
        it started at. */
    std::function<void (std::int64_t)> afterPush;
};

/** Pushes stereo audio at real-time pace through the paced pusher (one push ahead of the
    extension's device, within what its remote input keeps waiting; audio the device has
    already played past after a late push is skipped, not pushed late), showing progress,
    until the end or until stop is set; then waits until what was pushed has played. */
StreamResult streamAudio (VantorHostSession& client, const std::vector<float>& left, const std::vector<float>& right,
                          double sampleRate, int blockFrames, const std::atomic<bool>& stop, Output& out,
                          const std::string& label, const StreamHooks& hooks = {});
} // namespace VantorCtl
