/*
 * Each timer tick compares the engine's block count with the last one seen. An unchanged count on
 * a running device, for long enough, gives one report; the next new block gives another and rearms
 * the watch.
 */
#include "VantorAudioThreadWatch.h"

VantorAudioThreadWatch::VantorAudioThreadWatch (std::weak_ptr<VantorHost> h, std::function<void (const std::string&)> r)
    : host (std::move (h)), report (std::move (r))
{
    startTimer (checkMs);
}

void VantorAudioThreadWatch::timerCallback()
{
    const auto facade = host.lock();
    auto* engine = facade != nullptr ? facade->engine() : nullptr;
    if (engine == nullptr)
        return;

    const auto f = engine->getFigures (false);
    const auto now = std::chrono::steady_clock::now();

    // A stopped device also restarts the clock, so its idle time never counts as a stall.
    if (f.blocksProcessed != lastBlocks || ! f.deviceRunning || f.sampleRate <= 0 || f.blockSize <= 0)
    {
        if (stalled && f.blocksProcessed != lastBlocks)
            report ("VantorHostExtension: the audio device's thread runs again");

        stalled = false;
        lastBlocks = f.blocksProcessed;
        lastChange = now;
        return;
    }

    const auto periodMs = 1000.0 * f.blockSize / f.sampleRate;
    const auto silentMs = std::chrono::duration<double, std::milli> (now - lastChange).count();

    // With 512 frames at 48000 Hz, 20 periods are 213 ms, so the 500 ms floor decides; 4096 frames
    // at 44100 Hz give 1858 ms.
    if (! stalled && silentMs >= std::max ((double) minimumMs, minimumPeriods * periodMs))
    {
        stalled = true;
        report ("VantorHostExtension: the audio device runs but its thread has not called the engine for "
                + std::to_string ((int) silentMs) + " ms (" + std::to_string ((int) (silentMs / periodMs)) + " periods)");
    }
}
