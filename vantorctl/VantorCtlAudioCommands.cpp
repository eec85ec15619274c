// vantorctl's commands that play audio through the extension: a file (stream) and a local input
// (live).
#include "VantorCtlCommand.h"

#include "VantorCtlAudioFile.h"
#include "VantorCtlLive.h"
#include "VantorCtlRecord.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

namespace VantorCtl
{
namespace
{
    using json = nlohmann::json;
    using Names = VantorHostEngineXPC::Names;

    // Needs an open session, since it uses ctx.session unchecked. It first asks the inventory for
    // an output device, then polls the engine's statistics until that device runs. It returns
    // success, interrupted or the code of a failure already reported, so the caller can pass on
    // any result but success.
    int requireRunningOutput (Context& ctx, const char* name)
    {
        using K = VantorHostEngineXPC::StatsKeys;
        int code = success;
        const auto inventory = ctx.session->host().fetchDeviceInventory();
        if (! ctx.check (Names::fetchDeviceInventory, inventory, code))
            return code;

        // An inventory that does not parse is no failure: the statistics below then decide alone,
        // and the timeout message falls back to "the output device".
        const auto device = VantorDeviceInventory::fromMap (*inventory.value);
        if (device.has_value() && device->currentOutputDevice.empty())
            return ctx.requestFailed (name, "no running output device: the engine has none (is a JACK server running?); nothing would be heard");

        // A device that opened may take a moment to run.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        // The interrupt and the deadline are tested only after a fetch, so a device that already
        // runs passes at once, and the statistics are read at least once however long the
        // inventory took.
        for (;;)
        {
            const auto stats = ctx.session->host().fetchEngineStats();
            if (! ctx.check (Names::fetchEngineStats, stats, code))
                return code;

            // An empty map fails at once instead of using up the ten seconds. The command can get
            // here unbooted, because noBoot makes connectIfNeeded skip the boot.
            if (stats.value->empty())
                return ctx.requestFailed (name, "the engine is not booted; nothing would be heard");

            // Only an explicit boolean false keeps the loop waiting; a missing key or a value of
            // another kind passes. The test against end() must come first, as the others
            // dereference the iterator.
            const auto running = stats.value->find (K::deviceRunning);
            // An extension that does not tell is taken at its word.
            if (running == stats.value->end() || ! running->second.is (VantorValue::Kind::boolean) || running->second.asBool())
            {
                // Mute gives a note and not a failure, so the command still plays and the exit
                // code is unaffected.
                const auto muted = stats.value->find (K::outputMuted);
                if (muted != stats.value->end() && muted->second.is (VantorValue::Kind::boolean) && muted->second.asBool())
                    ctx.out.note ("the output is muted: nothing will be heard (`mute off` unmutes it)");
                return success;
            }

            if (ctx.interruptRequested.load())
                return interrupted;

            if (std::chrono::steady_clock::now() >= until)
                return ctx.requestFailed (name, "no running output device: " + (device.has_value() ? device->currentOutputDevice : std::string ("the output device"))
                                                  + " does not run; nothing would be heard");

            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    }
}

//==============================================================================
int Commands::stream (Context& ctx)
{
    // A rate given by the user wins over JACK's; 0.0 is passed on when neither is there. The file
    // is read before connecting, so an unreadable one fails without an extension being started.
    const auto rate = ctx.invocation.rate > 0 ? ctx.invocation.rate : jackSampleRate().value_or (0.0);
    auto file = vantorCtlReadAudioFile (ctx.invocation.file, rate);

    if (! file.audio.has_value())
        return ctx.requestFailed ("stream", file.error);

    if (const auto connected = ctx.connectIfNeeded(); connected != success)
        return connected;

    if (const auto running = requireRunningOutput (ctx, "stream"); running != success)
        return running;

    // A reference into file, which therefore has to stay alive until the report at the end is
    // written.
    const auto& audio = *file.audio;
    std::unique_ptr<VantorOutputRecorder> recorder;
    std::vector<PushStamp> stamps;
    std::int64_t pair = 0;

    if (! ctx.invocation.record.empty())
    {
        const auto inventory = ctx.session->host().fetchDeviceInventory();

        if (! inventory.ok())
            return ctx.requestFailed (Names::fetchDeviceInventory, inventory.error);

        // The pair stays 0 when the key is missing or not an integer, and a negative selection is
        // raised to 0. It is read once: a later follow of a restarted extension uses this same
        // pair.
        if (const auto i = inventory.value->find (VantorDeviceInventory::Keys::selectedOutputPair);
            i != inventory.value->end() && i->second.is (VantorValue::Kind::integer))
            pair = std::max<std::int64_t> (0, i->second.asInteger());

        // The length is in seconds: 480000 frames at 48000 Hz give 10 + 5 = 15 s of room.
        std::string error;
        // Room for the stream, the lead and the tail that plays out after it.
        recorder = VantorOutputRecorder::open (ctx.session->host().extensionPid(), (int) pair,
                                         (double) audio.left.size() / audio.sampleRate + 5.0, error);

        if (recorder == nullptr)
            return ctx.requestFailed ("stream", "cannot record: " + error);

        // The levels and the delay below use one frame count for both the stream and the take, so
        // the two rates must be equal. A stream at 44100 Hz with JACK at 48000 Hz is refused here,
        // before anything is pushed.
        if (recorder->sampleRate() != audio.sampleRate)
            return ctx.requestFailed ("stream", "cannot record: JACK runs at " + std::to_string ((int) recorder->sampleRate())
                                                    + " Hz and the stream at " + std::to_string ((int) audio.sampleRate) + " Hz");

        // Reserved up front so that the hook need not reallocate between pushes: 480000 frames in
        // blocks of 512 give 937 + 2 = 939 stamps.
        stamps.reserve (audio.left.size() / (size_t) ctx.invocation.block + 2);
        recorder->start();
    }

    StreamHooks hooks;
    // The count before the first push is the baseline, so only restarts from here on make the
    // recorder follow.
    auto recoveriesFollowed = ctx.session->host().recoveryCount();
    auto nextFollow = std::chrono::steady_clock::now();

    // The hook captures locals by reference, which holds because streamAudio is called within this
    // function. Without a recording it stays unset.
    if (recorder != nullptr)
        hooks.afterPush = [&] (std::int64_t frame)
        {
            // A restarted extension plays on ports of its own: the take follows it.
            if (const auto recoveries = ctx.session->host().recoveryCount();
                recoveries != recoveriesFollowed && std::chrono::steady_clock::now() >= nextFollow)
            {
                std::string error;
                // The count is marked as followed only on success, and it is the one read before
                // the call, so a restart during the follow is noticed at the next push. After a
                // failure the stream goes on, and a push at least 250 ms later tries again.
                if (recorder->follow (ctx.session->host().extensionPid(), (int) pair, error))
                    recoveriesFollowed = recoveries;
                else
                    nextFollow = std::chrono::steady_clock::now() + std::chrono::milliseconds (250);
            }

            // The stamp uses the recorder's own clock, so that measurePushDelay can set it against
            // the recorder's block times.
            stamps.push_back ({ frame, VantorOutputRecorder::now() });
        };

    const auto result = streamAudio (ctx.session->host(), audio.left, audio.right, audio.sampleRate, ctx.invocation.block,
                                     ctx.interruptRequested, ctx.out, ctx.invocation.file, hooks);

    // An error ends the command without writing the take. An interruption is not an error: what
    // was played until then is still measured, saved and reported.
    if (! result.error.empty())
        return ctx.requestFailed (Names::pushAudioInput, result.error);

    // The seconds count the frames pushed and not the file's length: a stream stopped after 96000
    // frames at 48000 Hz reports 2 s.
    json reply { { "file", ctx.invocation.file }, { "frames", result.framesPushed }, { "sampleRate", audio.sampleRate },
                 { "fileSampleRate", audio.fileSampleRate }, { "fileChannels", audio.fileChannels },
                 { "seconds", (double) result.framesPushed / audio.sampleRate }, { "interrupted", result.interrupted },
                 { "skippedFrames", result.framesSkipped }, { "paddedFrames", result.framesPadded },
                 { "droppedFrames", result.framesDropped } };
    std::ostringstream text;
    text << (result.interrupted ? "stream interrupted after " : "streamed ") << ctx.invocation.file << ": "
         << (double) result.framesPushed / audio.sampleRate << " s at " << audio.sampleRate << " Hz";
    if (audio.sampleRate != audio.fileSampleRate)
        text << " (converted from " << audio.fileSampleRate << " Hz)";
    if (result.framesSkipped > 0 || result.framesPadded > 0 || result.framesDropped > 0)
        text << "\n  late pushes: " << result.framesSkipped << " frames skipped; the extension padded " << result.framesPadded
             << " frames with silence and dropped " << result.framesDropped;

    if (recorder != nullptr)
    {
        // Recording stops before the count and the buffers are read, so they belong together. The
        // copies are then cut to the frames really recorded.
        recorder->stop();
        const auto recorded = (std::size_t) recorder->numRecorded();
        auto recordedLeft = recorder->left(), recordedRight = recorder->right();
        recordedLeft.resize (recorded);
        recordedRight.resize (recorded);
        const auto delay = measurePushDelay (audio.left, recordedLeft, recorder->blockTimes(), stamps, audio.sampleRate);

        // Only the part that was pushed is measured, so an interrupted stream is not compared with
        // audio that never went out.
        const auto input = measureLevel (audio.left, audio.right, 0, (std::size_t) result.framesPushed);
        // The output is measured where the stream played, when the delay tells where that is.
        std::size_t playedFrom = 0, playedCount = recorded;
        if (delay.measured)
        {
            // A start before the take is clamped to its first frame. When the delay is not
            // measured, the whole take counts, including whatever lies before and after the
            // stream.
            playedFrom = (std::size_t) std::max<std::int64_t> (0, delay.firstPlayedAt);
            playedCount = (std::size_t) result.framesPushed;
        }
        const auto output = measureLevel (recordedLeft, recordedRight, playedFrom, playedCount);

        // The file gets the whole take, not just the stretch measured above. If writing fails, the
        // command fails without its report.
        if (const auto failed = vantorCtlWriteAudioFile (ctx.invocation.record, recordedLeft, recordedRight, recorder->sampleRate(), recorded))
            return ctx.requestFailed ("stream", *failed);

        const auto ms = [&] (double samples) { return samples * 1000.0 / audio.sampleRate; };
        reply["record"] = ctx.invocation.record;
        reply["recordedFrames"] = recorded;
        reply["outputPorts"] = { recorder->sourceName (0), recorder->sourceName (1) };
        reply["inputRmsDb"] = input.rmsDb;
        reply["inputPeakDb"] = input.peakDb;
        reply["outputRmsDb"] = output.rmsDb;
        reply["outputPeakDb"] = output.peakDb;
        reply["deviceBlock"] = recorder->blockSize();
        reply["pushBlock"] = ctx.invocation.block;
        reply["recorderXruns"] = recorder->xruns();

        text << "\n  input level:  " << formatDb (input.rmsDb) << " RMS, " << formatDb (input.peakDb) << " peak"
             << "\n  output level: " << formatDb (output.rmsDb) << " RMS, " << formatDb (output.peakDb) << " peak ("
             << recorder->sourceName (0) << ", " << recorder->sourceName (1) << ")";

        // The gain is left out of both text and reply when either level is at or below -199.
        // Otherwise it is output minus input: -20 dB against -14 dB gives "-6.0 dB".
        if (input.rmsDb > -199 && output.rmsDb > -199)
        {
            char gain[64];
            std::snprintf (gain, sizeof (gain), "%+.1f dB", output.rmsDb - input.rmsDb);
            text << "\n  output / input: " << gain;
            reply["gainDb"] = output.rmsDb - input.rmsDb;
        }

        if (delay.measured)
        {
            // The delay is counted in samples and converted by ms: 480 samples at 48000 Hz are 10
            // ms.
            char line[200];
            std::snprintf (line, sizeof (line), "\n  push to output: %.0f samples (%.1f ms) median, %.0f to %.0f; "
                                                "device block %d, pushed block %d",
                           delay.median, ms (delay.median), delay.minimum, delay.maximum, recorder->blockSize(), ctx.invocation.block);
            text << line;
            reply["delaySamples"] = delay.median;
            reply["delayMs"] = ms (delay.median);
            reply["delayMinSamples"] = delay.minimum;
            reply["delayMaxSamples"] = delay.maximum;
        }
        else
        {
            // A delay that cannot be measured does not fail the command; delayError takes the
            // place of the four delay keys in the reply.
            text << "\n  push to output: not measurable (" << delay.why << ")";
            reply["delayError"] = delay.why;
        }

        text << "\n  recorded to " << ctx.invocation.record;
    }

    // An interrupted stream still prints its full report, but exits with 130 instead of 0.
    ctx.out.reply ("stream", reply, text.str());
    return result.interrupted ? interrupted : success;
}

int Commands::live (Context& ctx)
{
    // The order matters: requireRunningOutput needs the session that connectIfNeeded opens, and
    // runLive starts only once an output device is known to run or its state is not told.
    if (const auto connected = ctx.connectIfNeeded(); connected != success)
        return connected;

    if (const auto running = requireRunningOutput (ctx, "live"); running != success)
        return running;

    LiveOptions options;
    options.inputDevice = ctx.invocation.inputDevice;
    options.pair = ctx.invocation.pair;
    options.seconds = ctx.invocation.seconds;

    const auto result = runLive (ctx.session->host(), options, ctx.interruptRequested, ctx.out);

    if (! result.error.empty())
        return ctx.requestFailed ("live", result.error);

    std::ostringstream text;
    // The floor of 1.0 avoids a division by zero when the result carries no sample rate: 0 frames
    // at rate 0 give 0 s.
    text << "live input ended: " << (double) result.framesPushed / std::max (1.0, result.sampleRate) << " s from "
         << result.deviceName << " pair " << result.pairName;
    if (result.framesSkipped > 0 || result.framesPadded > 0)
        text << "\n  late pushes: " << result.framesSkipped << " frames skipped; the extension padded " << result.framesPadded
             << " frames with silence";
    // The reply holds the skipped and padded counts even when they are zero, while the text names
    // them only when one is not.
    ctx.out.reply ("live", json { { "frames", result.framesPushed }, { "skippedFrames", result.framesSkipped },
                                  { "paddedFrames", result.framesPadded }, { "sampleRate", result.sampleRate },
                                  { "device", result.deviceName }, { "pair", result.pairName } }, text.str());
    // Unlike stream, this does not return interrupted: a run that ended without an error is a
    // success.
    return success;
}
}
