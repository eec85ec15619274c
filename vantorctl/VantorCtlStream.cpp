#include "VantorCtlStream.h"

#include "VantorRemoteAudioFrame.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstdio>
#include <thread>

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
                          const std::string& label, const std::function<void (std::int64_t)>& beforePush)
{
    using clock = std::chrono::steady_clock;
    StreamResult result;
    // One push (at least 512 frames) ahead of the clock rides out scheduling delays; with the
    // push being sent, what waits in the extension stays within its bound.
    blockFrames = std::clamp (blockFrames, 1, maxStreamBlock);
    const auto leadFrames = (std::int64_t) std::max (blockFrames, 512);
    const auto total = (std::int64_t) std::min (left.size(), right.size());
    const auto start = clock::now();
    auto nextProgress = start;

    auto due = [&] (std::int64_t frame)
    {
        return start + std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> ((double) (frame - leadFrames) / sampleRate));
    };

    while (result.framesPushed < total)
    {
        if (stop.load())
        {
            result.interrupted = true;
            break;
        }

        if (! client.isAlive())
        {
            result.error = "the connection to the extension was lost while streaming " + label;
            return result;
        }

        std::this_thread::sleep_until (due (result.framesPushed));

        const auto n = (std::int32_t) std::min<std::int64_t> (blockFrames, total - result.framesPushed);

        if (beforePush)
            beforePush (result.framesPushed);

        client.pushAudioInput (VantorRemoteAudioFrame::encode (left.data() + result.framesPushed,
                                                                        right.data() + result.framesPushed, n),
                                        sampleRate);
        result.framesPushed += n;

        if (clock::now() >= nextProgress)
        {
            const double done = (double) result.framesPushed / sampleRate, length = (double) total / sampleRate;
            char text[256];
            std::snprintf (text, sizeof (text), "streaming %s: %.1f of %.1f s (%d%%)", label.c_str(), done, length,
                           (int) (100.0 * (double) result.framesPushed / (double) std::max<std::int64_t> (1, total)));
            out.progress ("stream", { { "seconds", done }, { "of", length } }, text);
            nextProgress += std::chrono::seconds (1);
        }
    }

    out.endProgress();

    // What is waiting in the extension plays out before the next command may change things.
    std::this_thread::sleep_until (due (result.framesPushed + 2 * leadFrames));
    return result;
}
