/*
 * Streams a local audio input to the extension. runLive opens the requested device and channel
 * pair, after which three parties share the work: the capture handler decodes frames and pushes
 * them into a ring, a sender thread drains that ring into a paced pusher, and the calling thread
 * runs the message loop, reports progress and watches for the end. On the way out the handler is
 * cleared first, then the sender is stopped and joined, and only then are the totals read and the
 * capture and runtime shut down.
 */
#include "VantorCtlLive.h"

#include "VantorCtl.h"

#include "VantorInputCapture.h"
#include "VantorJuceRuntime.h"
#include "VantorPacedPusher.h"
#include "VantorRemoteAudioFrame.h"
#include "VantorRemoteInputRing.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <thread>

namespace VantorCtl
{
namespace
{
    constexpr int ringCapacity = 48000 * 4;
    // Size of the scratch buffers on both sides of the ring, so the handler and the sender must
    // each cap a step at it.
    constexpr int maxBlock = 8192;
}

LiveResult runLive (VantorHostSession& client, const LiveOptions& options, const std::atomic<bool>& stop, Output& out)
{
    LiveResult result;
    VantorJuceRuntime::start();
    auto capture = VantorInputCapture::init();

    // Every return after this point goes through here, so the capture is gone before the runtime
    // stops. It returns a copy of result, so the error has to be set before the call.
    auto finish = [&]
    {
        capture->shutdown();
        capture.reset();
        VantorJuceRuntime::stop();
        return result;
    };

    if (! options.inputDevice.empty())
    {
        if (auto error = capture->selectInputDevice (options.inputDevice))
        {
            result.error = "cannot open the input device " + options.inputDevice + ": " + *error;
            return finish();
        }
    }

    result.deviceName = capture->currentInputDeviceName().value_or ("");
    if (result.deviceName.empty())
    {
        result.error = "no audio input device could be opened";
        return finish();
    }

    // A negative pair is refused whatever the device offers. With two pairs, 0 and 1 pass and 2 is
    // refused.
    const auto pair = VantorCtl::parsePair (options.pair);
    const auto pairs = capture->numberOfInputPairs();
    // A device with a single channel still captures it as the left of pair 0.
    if (pair < 0 || (pair > 0 && pair >= pairs))
    {
        result.error = "no input pair " + options.pair + " on " + result.deviceName + " (it has " + std::to_string (pairs) + ")";
        return finish();
    }

    capture->selectInputPairAtIndex (pair);
    result.pairName = VantorInputCapture::nameForInputPairAtIndex (pair);

    // The capture's audio thread only copies into a lock-free ring; a sender thread empties it
    // onto the connection, where sending may lock and allocate.
    VantorRemoteInputRing ring (ringCapacity);
    std::vector<float> inLeft (maxBlock), inRight (maxBlock);

    capture->setCaptureHandler ([&] (const VantorValue::Bytes& frames, double rate)
    {
        auto* bytes = frames.data();
        auto remaining = VantorRemoteAudioFrame::frameCount (frames.size());

        // A delivery larger than the buffers is split: 10000 frames go in as 8192 and then 1808.
        while (remaining > 0)
        {
            const auto n = std::min<std::int32_t> (remaining, maxBlock);
            VantorRemoteAudioFrame::decode (bytes, (std::size_t) n * VantorRemoteAudioFrame::bytesPerFrame, inLeft.data(), inRight.data());
            const float* channels[] = { inLeft.data(), inRight.data() };
            ring.push (channels, n, rate);
            bytes += (std::size_t) n * VantorRemoteAudioFrame::bytesPerFrame;
            remaining -= n;
        }
    });

    // The sender paces nothing (the capture does), but a sender held up past the device's
    // clock skips what the device played silence for instead of pushing it late: a late live
    // input would otherwise stay late for as long as it plays.
    VantorPacedPusher::Options pusherOptions;
    pusherOptions.leadFrames = 256;
    pusherOptions.blockFrames = 256;
    VantorPacedPusher pusher (client, pusherOptions);

    // senderStop is the main thread's request to end; senderDone is the sender's own report that a
    // push failed.
    std::atomic<bool> senderStop { false }, senderDone { false };
    std::atomic<std::int64_t> sent { 0 };
    // A plain string without a lock: the sender writes it, and it is read here only after the
    // join.
    std::string senderError;
    std::thread sender ([&]
    {
        std::vector<float> outLeft (maxBlock), outRight (maxBlock);

        while (! senderStop.load())
        {
            const auto waiting = (int) std::min<std::int64_t> (ring.getNumWaiting(), maxBlock);

            if (waiting <= 0)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
                continue;
            }

            float* channels[] = { outLeft.data(), outRight.data() };
            ring.read (channels, waiting);
            const float* const in[] = { outLeft.data(), outRight.data() };
            const auto pushed = pusher.push (in, 2, waiting, ring.getSampleRate (48000.0));
            if (! pushed.ok())
            {
                senderError = pushed.error;
                senderDone.store (true);
                break;
            }
            // Counted after the push succeeded, so a block that failed is not part of
            // framesPushed.
            sent.fetch_add (waiting);
        }

        if (senderError.empty())
            if (const auto finished = pusher.finish(); ! finished.ok())
                senderError = finished.error;
    });

    const auto started = std::chrono::steady_clock::now();
    auto nextProgress = started;
    out.note ("streaming " + result.deviceName + " pair " + result.pairName + " live; Ctrl-C ends");

    while (! stop.load() && client.isAlive() && ! senderDone.load())
    {
        // Each turn handles messages for about 20 ms, which is also how long a stop, a lost
        // connection or a failed sender can go unnoticed.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double> (now - started).count();

        if (options.seconds > 0 && elapsed >= options.seconds)
            break;

        if (now >= nextProgress)
        {
            char text[200];
            std::snprintf (text, sizeof (text), "live: %.0f s, %lld frames sent", elapsed, (long long) sent.load());
            out.progress ("live", { { "seconds", elapsed }, { "frames", sent.load() } }, text);
            // Added to the previous due time, not to now, so the reports stay on whole seconds and
            // a late one does not delay those after it.
            nextProgress += std::chrono::seconds (1);
        }
    }

    out.endProgress();
    capture->setCaptureHandler ({});
    senderStop.store (true);
    sender.join();

    result.framesPushed = sent.load();
    result.framesSkipped = pusher.framesSkipped();
    result.framesPadded = pusher.totals().totalPadded;
    result.sampleRate = ring.getSampleRate (48000.0);

    // A lost connection is named ahead of the sender's error, which may be only its consequence.
    if (! client.isAlive())
        result.error = "the connection to the extension was lost";
    else if (! senderError.empty())
        result.error = senderError;

    return finish();
}
} // namespace VantorCtl
