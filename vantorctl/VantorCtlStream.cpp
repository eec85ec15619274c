#include "VantorCtlStream.h"

#include "VantorPacedPusher.h"

#include <jack/jack.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace VantorCtl
{
namespace
{
    void quiet (const char*) {}

}

std::optional<double> jackSampleRate()
{
    jack_set_error_function (quiet);
    jack_set_info_function (quiet);
    jack_status_t status {};
    auto* client = jack_client_open ("vantorctl-rate", JackNoStartServer, &status);

    if (client == nullptr)
        return std::nullopt;

    const auto rate = (double) jack_get_sample_rate (client);
    jack_client_close (client);
    return rate > 0 ? std::optional<double> (rate) : std::nullopt;
}

StreamResult streamAudio (VantorHostSession& client, const std::vector<float>& left, const std::vector<float>& right,
                          double sampleRate, int blockFrames, const std::atomic<bool>& stop, Output& out,
                          const std::string& label, const StreamHooks& hooks)
{
    using clock = std::chrono::steady_clock;
    StreamResult result;
    blockFrames = std::clamp (blockFrames, 1, maxStreamBlock);
    const auto total = (std::int64_t) std::min (left.size(), right.size());

    VantorPacedPusher::Options options;
    options.blockFrames = blockFrames;
    // One push (at least 512 frames) ahead of the device rides out scheduling delays; with the
    // push being sent, what waits in the extension stays within its bound.
    options.leadFrames = std::max (blockFrames, 512);

    // The pusher counts frames at the device's rate; the hooks are told frames of the audio.
    const VantorPacedPusher* self = nullptr;
    auto toSource = [&] (std::int64_t frame)
    {
        const auto rate = self->deviceSampleRate();
        return rate > 0 ? (std::int64_t) std::llround ((double) frame * sampleRate / rate) : frame;
    };
    if (hooks.beforePush)
        options.beforePush = [&] (std::int64_t frame) { hooks.beforePush (toSource (frame)); };
    if (hooks.afterPush)
        options.afterPush = [&] (std::int64_t frame, std::int64_t) { hooks.afterPush (toSource (frame)); };

    VantorPacedPusher pusher (client, options);
    self = &pusher;
    auto nextProgress = clock::now();
    // Chunks of a tenth of a second keep Ctrl-C and the progress prompt.
    const auto chunk = std::max<std::int64_t> (blockFrames, (std::int64_t) (sampleRate / 10));
    std::int64_t given = 0;

    while (given < total)
    {
        if (stop.load())
        {
            result.interrupted = true;
            break;
        }

        const auto n = std::min (chunk, total - given);
        const float* channels[] = { left.data() + given, right.data() + given };
        const auto pushed = pusher.push (channels, 2, n, sampleRate);

        if (! pushed.ok())
        {
            result.error = "while streaming " + label + ": " + pushed.error;
            return result;
        }

        given += n;

        if (clock::now() >= nextProgress)
        {
            const double done = (double) given / sampleRate, length = (double) total / sampleRate;
            char text[256];
            std::snprintf (text, sizeof (text), "streaming %s: %.1f of %.1f s (%d%%)", label.c_str(), done, length,
                           (int) (100.0 * (double) given / (double) std::max<std::int64_t> (1, total)));
            out.progress ("stream", { { "seconds", done }, { "of", length } }, text);
            nextProgress += std::chrono::seconds (1);
        }
    }

    out.endProgress();

    // What is waiting in the extension plays out before the next command may change things.
    const auto finished = pusher.finish();
    if (! finished.ok())
        result.error = "while streaming " + label + ": " + finished.error;

    result.framesPushed = given;
    result.framesSkipped = pusher.framesSkipped();
    result.deviceSampleRate = pusher.deviceSampleRate();
    const auto totals = pusher.totals();
    result.framesPadded = totals.totalPadded;
    result.framesDropped = totals.totalDropped;
    return result;
}
} // namespace VantorCtl
