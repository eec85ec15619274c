#include "SoakPusher.h"

#include "VantorRemoteAudioFrame.h"
#include "VantorSharedInputOpen.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace vantor::soak
{
    void SoakPusher::run()
    {
        const double rate = c.recorder->sampleRate();
        const auto start = c.recorder->now();
        std::vector<float> left (pushBlockFrames), right (pushBlockFrames);
        const auto injectAt = c.injectDropAt >= 0 ? (std::int64_t) (c.injectDropAt * rate) : -1;
        bool injected = false;

        std::unique_ptr<VantorSharedInputBlock> shared;
        bool reportedFull = false;
        if (c.sharedInput)
        {
            std::string error;
            shared = vantorOpenSharedInput (*c.client, error);
            if (shared == nullptr)
                c.faults.add ("no shared input: " + error);
        }

        for (std::int64_t frame = 0; ! c.stopPushing.load();)
        {
            const auto due = start + frame - leadFrames;
            const auto now = c.recorder->now();

            if (now < due)
            {
                std::this_thread::sleep_for (std::chrono::duration<double> (std::min<double> ((double) (due - now) / rate, 0.005)));
                continue;
            }

            const auto block = frame / pushBlockFrames;
            if (block < (std::int64_t) c.pushTimes.size())
                c.pushTimes[(size_t) block].store (now, std::memory_order_release);

            const auto from = c.checkFrom.load();
            if (! injected && injectAt >= 0 && from >= 0 && frame > from + injectAt)
            {
                injected = true;
                std::fprintf (stderr, "soak: leaving out the pushed block of frames %lld..%lld on purpose\n",
                              (long long) frame, (long long) (frame + pushBlockFrames - 1));
            }
            else
            {
                for (int i = 0; i < pushBlockFrames; ++i)
                {
                    left[(size_t) i] = SignalCode::left (frame + i);
                    right[(size_t) i] = SignalCode::right (frame + i);
                }

                const float* channels[] = { left.data(), right.data() };
                if (shared == nullptr)
                    c.client->engine().pushAudioInput (VantorRemoteAudioFrame::encode (left.data(), right.data(), pushBlockFrames), rate);
                else if (shared->write (channels, pushBlockFrames, rate) != (std::uint32_t) pushBlockFrames && ! reportedFull)
                {
                    reportedFull = true;   // once: a stalled device would fill it on every push
                    c.faults.add ("the shared input was full at frame " + std::to_string (frame));
                }
            }

            frame += pushBlockFrames;
            c.framesPushed = frame;
        }
    }
}
