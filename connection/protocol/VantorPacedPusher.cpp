// Pacing: frame k of a stream (at the device's rate) is sent at start + (k - lead) / rate, so
// the first lead frames go at once and from then on pushes stay lead frames ahead of the
// device, within the extension's 2,048-frame bound. A pushing thread that falls so far behind
// that everything sent has played starts the clock again (the extension padded meanwhile and
// the figures say so) rather than catching up in a burst that the bound would cut.
//
// Room: the wall clock only proposes when to push. A device that stalls (an xrun, a slow
// cycle) falls behind that clock, and what the clock then pushes would go over the bound. So
// a push is sent only when the last figures leave room for it: frames waiting then, plus
// everything pushed since they were asked for (those pushes came after the request on the
// connection), plus the push, must stay within the bound. Without room the pusher asks for
// new figures and waits; the time it waited moves the clock on, as the device fell behind.
// An extension without figures leaves the wall clock alone in charge.
//
// Lateness: by the same clock frame k plays at start + k / rate. A thread that wakes a device
// block or more after that moment for the next frame has probably let the ring run dry, and
// the device played silence instead. Pushing the owed frames then would put them, and
// everything after them, that much later for the rest of the stream (the ring keeps what it is
// given, up to its bound). The clock only suspects it (the device's clock is not ours: a device
// that lost time plays later than it says), so the figures are read at once: audio still
// waiting means the device is behind the clock, which then follows the device; an empty ring
// has played as much silence as was padded since a reading last found audio waiting, and that
// many frames are skipped, so that the stream goes on where the device is and what it padded
// is what was skipped. The first frames after the gap fade in. The frames before it were sent
// long ago: the gap starts where the ring ran dry, which the pusher can no longer fade. Without
// figures the clock decides alone. Less than a device block late, the clock restarts instead.
//
// Figures: the extension counts dropped and padded frames since it booted. The baseline is
// read after a stream's first push, so padding before the stream is not charged to it; at
// finish() the last reading is made while the last lead frames still wait, and its padding is
// ignored when nothing waits any more (it may be the silence after the stream).

#include "VantorPacedPusher.h"

#include "VantorHostSession.h"
#include "VantorRemoteAudioFrame.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
    using K = VantorHostEngineXPC::StatsKeys;

    std::optional<double> number (const VantorValue::Map& m, const char* key)
    {
        const auto it = m.find (key);
        if (it == m.end())
            return std::nullopt;
        switch (it->second.kind())
        {
            case VantorValue::Kind::integer: return (double) it->second.asInteger();
            case VantorValue::Kind::float32: return (double) it->second.asFloat();
            case VantorValue::Kind::float64: return it->second.asDouble();
            default: return std::nullopt;
        }
    }

    int converterType (VantorPacedPusher::Quality q)
    {
        switch (q)
        {
            case VantorPacedPusher::Quality::best: return SRC_SINC_BEST_QUALITY;
            case VantorPacedPusher::Quality::fastest: return SRC_SINC_FASTEST;
            case VantorPacedPusher::Quality::medium: break;
        }
        return SRC_SINC_MEDIUM_QUALITY;
    }

    const std::string lostText = "the connection to the extension is lost";
}

struct VantorPacedPusher::Converter
{
    explicit Converter (int type)
    {
        int error = 0;
        state = src_new (type, 2, &error);
    }

    ~Converter()
    {
        if (state != nullptr)
            src_delete (state);
    }

    SRC_STATE* state = nullptr;
};

//==============================================================================
VantorPacedPusher::VantorPacedPusher (VantorHostClient& client) : VantorPacedPusher (client, Options {}) {}
VantorPacedPusher::VantorPacedPusher (VantorHostSession& session) : VantorPacedPusher (session, Options {}) {}

VantorPacedPusher::VantorPacedPusher (VantorHostClient& client, Options o)
    : VantorPacedPusher (Target { [&client] (VantorValue::Bytes b, double rate) { client.engine().pushAudioInput (std::move (b), rate); return true; },
                                  [&client]() -> std::optional<VantorValue::Map> { auto r = client.fetchEngineStats(); return r.value; },
                                  [&client] { return client.isConnected(); },
                                  [] { return std::uint64_t { 0 }; } },
                         std::move (o))
{
}

VantorPacedPusher::VantorPacedPusher (VantorHostSession& session, Options o)
    : VantorPacedPusher (Target { [&session] (VantorValue::Bytes b, double rate) { return session.pushAudioInput (std::move (b), rate); },
                                  // Through a shared input the figures are read from it, which costs no request.
                                  [&session]() -> std::optional<VantorValue::Map>
                                  {
                                      if (auto figures = session.sharedInputFigures())
                                          return figures;
                                      return session.fetchEngineStats().value;
                                  },
                                  [&session] { return session.isAlive(); },
                                  [&session] { return (std::uint64_t) session.recoveryCount(); } },
                         std::move (o))
{
}

VantorPacedPusher::VantorPacedPusher (Target t, Options o)
    : target (std::move (t)), options (std::move (o))
{
    options.blockFrames = std::clamp (options.blockFrames, 1, 1024);
    options.leadFrames = std::clamp (options.leadFrames, 256, 1024);
    options.statsInterval = std::max (options.statsInterval, std::chrono::milliseconds (1));
}

VantorPacedPusher::~VantorPacedPusher()
{
    {
        const std::lock_guard l (lock);
        stopping = true;
    }
    wake.notify_all();

    if (statsThread.joinable())
        statsThread.join();
}

//==============================================================================
VantorPacedPusher::Result VantorPacedPusher::push (const float* const* channels, int numChannels, std::int64_t numFrames, double sampleRate)
{
    if (channels == nullptr || numChannels <= 0 || numFrames <= 0)
        return {};

    if (auto e = startStream (sampleRate); ! e.empty())
        return { 0, e };

    return convertAndSend (channels, nullptr, numChannels, numFrames, false);
}

VantorPacedPusher::Result VantorPacedPusher::pushInterleaved (const float* interleaved, int numChannels, std::int64_t numFrames, double sampleRate)
{
    if (interleaved == nullptr || numChannels <= 0 || numFrames <= 0)
        return {};

    if (auto e = startStream (sampleRate); ! e.empty())
        return { 0, e };

    return convertAndSend (nullptr, interleaved, numChannels, numFrames, false);
}

VantorPacedPusher::Result VantorPacedPusher::finish()
{
    if (! streaming)
        return {};

    auto result = convertAndSend (nullptr, nullptr, 2, 0, true);
    reportSkip();
    streaming = false;

    if (! result.ok())
    {
        const std::lock_guard l (lock);
        statsActive = false;
        return result;
    }

    // While the last lead frames still wait, the figures are read a last time; then what was
    // sent plays out.
    std::this_thread::sleep_until (due (streamFrames));
    readFigures (true);

    {
        const std::lock_guard l (lock);
        statsActive = false;
    }

    // Then until nothing waits (a device that fell behind plays later than the clock says),
    // and a little longer for the block in the device's hands.
    bool withFigures;
    {
        const std::lock_guard l (lock);
        withFigures = figuresWork;
    }
    const auto deadline = Clock::now() + std::chrono::seconds (5);
    while (withFigures && Clock::now() < deadline && target.alive())
    {
        const auto stats = target.fetchStats();
        const auto waiting = stats ? number (*stats, K::remoteInputWaiting) : std::nullopt;
        if (! waiting.has_value() || *waiting <= 0)
            break;
        std::this_thread::sleep_for (std::chrono::duration<double> (std::min (*waiting, 2048.0) / deviceRate));
    }

    std::this_thread::sleep_until (std::max (due (streamFrames + 2 * options.leadFrames),
                                             Clock::now() + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (1024.0 / deviceRate))));
    return result;
}

VantorPacedPusher::Loss VantorPacedPusher::totals() const
{
    const std::lock_guard l (lock);
    auto t = lossTotals;
    t.droppedFrames = t.paddedFrames = 0;
    return t;
}

//==============================================================================
std::string VantorPacedPusher::startStream (double rate)
{
    if (! target.alive())
        return lostText;

    if (! (rate > 0) || ! std::isfinite (rate))
        return "the sample rate must be above 0";

    if (! streaming)
    {
        deviceRate = options.deviceSampleRate;

        if (! (deviceRate > 0))
        {
            auto stats = target.fetchStats();

            if (! stats.has_value())
                return target.alive() ? "the extension did not answer with its figures" : lostText;

            deviceRate = number (*stats, K::sampleRate).value_or (0);
            deviceBlock = (int) number (*stats, K::blockSize).value_or (0);

            if (! (deviceRate > 0))
                return "the extension's engine has no running device (boot it and choose an output device)";
        }

        streaming = true;
        streamFrames = 0;
        streamEnd = 0;
        pushedSinceSkip = 0;
        {
            const std::lock_guard l (lock);
            syncFresh = false;
        }
        owedSkip = 0;
        fadeFrames = fadeDone = 0;
        unreported = {};
        pending.clear();
        pendingRead = 0;
        inputRate = 0;
        converter.reset();
    }

    if (rate != inputRate)
    {
        // What the converter holds of the old rate is let go: a new rate is a new source.
        inputRate = rate;
        converter.reset();

        if (inputRate != deviceRate)
        {
            converter = std::make_unique<Converter> (converterType (options.quality));
            if (converter->state == nullptr)
            {
                converter.reset();
                return "libsamplerate could not make a converter";
            }
        }
    }

    return {};
}

VantorPacedPusher::Result VantorPacedPusher::convertAndSend (const float* const* channels, const float* interleaved, int numChannels,
                                                             std::int64_t numFrames, bool endOfInput)
{
    Result result;
    constexpr std::int64_t chunk = 4096;
    std::int64_t done = 0;

    // In chunks, so that a long push starts sending before all of it is converted.
    while (done < numFrames || endOfInput)
    {
        const auto n = std::min (chunk, numFrames - done);
        stereoIn.resize ((std::size_t) (2 * n));

        for (std::int64_t i = 0; i < n; ++i)
        {
            const auto f = done + i;
            float l, r;
            if (channels != nullptr)
            {
                l = channels[0][f];
                r = numChannels > 1 ? channels[1][f] : l;
            }
            else
            {
                l = interleaved[f * numChannels];
                r = numChannels > 1 ? interleaved[f * numChannels + 1] : l;
            }
            stereoIn[(std::size_t) (2 * i)] = l;
            stereoIn[(std::size_t) (2 * i + 1)] = r;
        }

        if (converter == nullptr)
        {
            pending.insert (pending.end(), stereoIn.begin(), stereoIn.end());
        }
        else
        {
            const double ratio = deviceRate / inputRate;
            long used = 0;

            for (;;)
            {
                const auto room = (long) std::ceil ((double) (n - used) * ratio) + 256;
                const auto base = pending.size();
                pending.resize (base + (std::size_t) (2 * room));

                SRC_DATA d {};
                static const float nothing[2] {};
                d.data_in = n > 0 ? stereoIn.data() + 2 * used : nothing;
                d.input_frames = (long) n - used;
                d.data_out = pending.data() + base;
                d.output_frames = room;
                d.end_of_input = endOfInput ? 1 : 0;
                d.src_ratio = ratio;

                if (const int e = src_process (converter->state, &d); e != 0)
                {
                    pending.resize (base);
                    result.error = std::string ("rate conversion failed: ") + src_strerror (e);
                    return result;
                }

                pending.resize (base + (std::size_t) (2 * d.output_frames_gen));
                used += d.input_frames_used;

                if (used >= n && (! endOfInput || d.output_frames_gen == 0))
                    break;
            }
        }

        done += n;

        // What is converted of this chunk is sent but for as much again, which covers the
        // time the next chunk takes to convert: a thread that converted only once it had run
        // out would be late, and lose what the device played past meanwhile.
        const bool more = done < numFrames && ! endOfInput;
        if (auto e = sendPending (result, more && converter != nullptr ? (std::size_t) std::ceil ((double) chunk * deviceRate / inputRate) : 0);
            ! e.empty())
        {
            result.error = e;
            return result;
        }

        if (endOfInput)
            break;
    }

    return result;
}

std::string VantorPacedPusher::sendPending (Result& result, std::size_t keepFrames)
{
    while ((pending.size() - pendingRead) / 2 > keepFrames)
    {
        if (! target.alive())
            return lostText;

        if (streamFrames == 0)
            streamStart = Clock::now();
        else
            followDevice();

        std::this_thread::sleep_until (due (streamFrames));

        if (options.beforePush)
            options.beforePush (streamFrames);

        if (streamFrames > 0 && extensionChanged())
            followNewExtension (Clock::now());

        if (streamFrames > 0 && skipLateFrames (Clock::now(), result))
            continue;

        const auto n = std::min<std::size_t> ((std::size_t) options.blockFrames, (pending.size() - pendingRead) / 2);

        if (streamFrames > 0)
        {
            const auto before = Clock::now();
            if (auto e = waitForRoom ((std::int64_t) n); ! e.empty())
                return e;
            // A wait that outlasted the extension was no device falling behind.
            if (extensionChanged())
                continue;
            streamStart += Clock::now() - before;
        }

        reportSkip();

        for (std::size_t i = 0; i < n && fadeDone < fadeFrames; ++i, ++fadeDone)
        {
            const auto gain = (float) (fadeDone + 1) / (float) fadeFrames;
            pending[pendingRead + 2 * i] *= gain;
            pending[pendingRead + 2 * i + 1] *= gain;
        }

        VantorValue::Bytes bytes (n * VantorRemoteAudioFrame::bytesPerFrame);
        std::memcpy (bytes.data(), pending.data() + pendingRead, bytes.size());
        if (streamFrames == 0)
        {
            pushGeneration = target.generation();
            const std::lock_guard l (lock);
            streamFirstFrame = totalFramesPushed.load();
            roomKnown = false;
        }

        const bool delivered = target.push (std::move (bytes), deviceRate);
        if (delivered)
        {
            streamEnd = streamFrames + (std::int64_t) n;
            pushedSinceSkip += (std::int64_t) n;
        }

        if (options.afterPush)
            options.afterPush (streamFrames, (std::int64_t) n);

        pendingRead += 2 * n;
        if (delivered)
        {
            result.framesPushed += (std::int64_t) n;
            totalFramesPushed += (std::int64_t) n;
        }
        else
        {
            // No extension took them (a session restarting one): they are lost as skipped
            // frames are, and what the next one gets fades in.
            countSkipped ((std::int64_t) n, result);
            startFadeIn();
        }

        if (streamFrames == 0)
        {
            // Figures read from now on come after this push on the connection.
            {
                const std::lock_guard l (lock);
                ++streamEpoch;
                statsActive = true;
            }
            wake.notify_all();

            if (! statsThread.joinable())
                statsThread = std::thread ([this] { statsLoop(); });
        }

        streamFrames += (std::int64_t) n;
    }

    // Keep the buffer from growing over a long stream.
    if (pendingRead > 0)
    {
        pending.erase (pending.begin(), pending.begin() + (std::ptrdiff_t) pendingRead);
        pendingRead = 0;
    }

    return {};
}

bool VantorPacedPusher::skipLateFrames (Clock::time_point now, Result& result)
{
    // Frames the device has played (or padded) beyond the next one, by the clock.
    const auto behind = (std::int64_t) std::floor (std::chrono::duration<double> (now - streamStart).count() * deviceRate) - streamFrames;

    if (owedSkip == 0)
    {
        if (behind <= 0)
            return false;

        const auto block = deviceBlock.load();
        if (behind < std::max (block, 1) || block <= 0)
        {
            // Maybe not run dry yet: start the clock again rather than catch up in a burst.
            streamStart = now - std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> ((double) streamFrames / deviceRate));
            return false;
        }

        bool withFigures;
        {
            const std::lock_guard l (lock);
            withFigures = figuresWork && figuresAnswer;
        }

        // The device's clock is not the pusher's (a device that lost time plays later than
        // the clock says): the figures tell whether it has run dry, and for how long.
        const auto asked = Clock::now();
        const auto reading = withFigures ? readFigures (false) : std::nullopt;
        const auto answered = Clock::now();
        // The figures are of about halfway through the request. The device pads on until the
        // next push arrives; that is not skipped, since when within the request the figures
        // were taken is not known, and skipping more than was padded would lose audio.
        const auto at = reading.has_value() ? asked + (answered - asked) / 2 : answered;

        if (reading.has_value() && reading->waiting > 0)
        {
            // Audio still waits: the device is behind the clock. The clock follows it.
            const auto next = streamFrames - reading->waiting;
            streamStart = at - std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> ((double) next / deviceRate));
            return false;
        }

        // A ring that only just ran dry has padded nothing yet: nothing to skip; nor without an
        // earlier reading of the stream to count from. Without figures the clock tells.
        owedSkip = ! reading.has_value() ? behind : std::max<std::int64_t> (0, reading->silence);

        if (reading.has_value())
        {
            // That silence is accounted for: the next gap counts from here.
            const std::lock_guard l (lock);
            paddedWhileAudioWaited = std::max (paddedWhileAudioWaited, reading->padded);
        }

        if (owedSkip <= 0)
        {
            owedSkip = 0;
            streamStart = answered - std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> ((double) streamFrames / deviceRate));
            return false;
        }

        // From here the device's frame is the next one after the skip.
        streamStart = answered - std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> ((double) (streamFrames + owedSkip) / deviceRate));
        startFadeIn();
    }

    // What this block of audio holds of it; the rest from the next.
    pushedSinceSkip = 0;
    const auto skipped = std::min<std::int64_t> (owedSkip, (std::int64_t) (pending.size() - pendingRead) / 2);
    pendingRead += 2 * (std::size_t) skipped;
    owedSkip -= skipped;

    countSkipped (skipped, result);
    streamFrames += skipped;
    return true;
}

void VantorPacedPusher::countSkipped (std::int64_t frames, Result& result)
{
    if (unreported.frames == 0)
        unreported.firstFrame = streamFrames;
    unreported.frames += frames;
    result.framesSkipped += frames;
    totalFramesSkipped += frames;
}

void VantorPacedPusher::startFadeIn()
{
    fadeFrames = std::max (1, (int) std::lround (options.fadeSeconds * deviceRate));
    fadeDone = 0;
}

bool VantorPacedPusher::extensionChanged() const
{
    return target.generation() != pushGeneration;
}

void VantorPacedPusher::followNewExtension (Clock::time_point now)
{
    pushGeneration = target.generation();
    {
        // The new extension's ring starts empty, and its device's position is not the old one's.
        const std::lock_guard l (lock);
        streamFirstFrame = totalFramesPushed.load();
        roomKnown = false;
        syncFresh = false;
    }

    // What the old extension had not played, and the time it took to start a new one, are
    // gone: the stream goes on where the clock is, as after a late push. Played later, it
    // would carry everything after it that much late (and again whatever took the old one down).
    const auto behind = (std::int64_t) std::floor (std::chrono::duration<double> (now - streamStart).count() * deviceRate) - streamFrames;
    if (behind > 0 && owedSkip == 0)
    {
        owedSkip = behind;
        startFadeIn();
    }
}

void VantorPacedPusher::followDevice()
{
    std::int64_t frame;
    Clock::time_point at;
    {
        const std::lock_guard l (lock);
        if (! syncFresh)
            return;
        syncFresh = false;
        frame = syncFrame;
        at = syncAt;
    }

    // By the clock the device then played frame (at - start) x rate, and had read up to a
    // block beyond it. Off by more than two blocks, the clock has drifted from the device (a
    // device that caught up after a stall, waits for room that came back at once, restarts
    // of the clock while the device still had audio): it follows the device again, so that
    // pushes stay the lead ahead of it.
    const auto block = (double) std::max (deviceBlock.load(), 1);
    const auto off = std::chrono::duration<double> (at - streamStart).count() * deviceRate - (double) frame;
    if (off < -2 * block || off > 2 * block)
        streamStart += std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> ((off + block / 2) / deviceRate));
}

void VantorPacedPusher::reportSkip()
{
    if (unreported.frames == 0)
        return;

    unreported.totalSkipped = totalFramesSkipped.load();
    const auto skip = unreported;
    unreported = {};

    if (options.onSkip)
        options.onSkip (skip);
}

std::string VantorPacedPusher::waitForRoom (std::int64_t n)
{
    constexpr std::int64_t bound = 2048;
    // A device that plays nothing for this long is not stalling but stopped.
    const auto giveUp = Clock::now() + std::chrono::seconds (5);
    std::unique_lock l (lock);

    for (;;)
    {
        const auto pushed = totalFramesPushed.load();
        // Before the stream's first figures, all that was pushed in it may still wait.
        const auto waiting = roomKnown ? waitingThen + (pushed - pushedThen) : pushed - streamFirstFrame;

        if (! figuresWork || ! figuresAnswer || waiting + n <= bound)
            return {};

        if (! target.alive())
            return lostText;

        if (Clock::now() > giveUp)
            return "the extension's device has played nothing for 5 s (is it running?)";

        roomWanted = true;
        wake.notify_all();
        const auto seen = readings;
        wake.wait_for (l, std::chrono::milliseconds (200), [&] { return readings != seen || stopping; });

        if (stopping)
            return lostText;
    }
}

VantorPacedPusher::Clock::time_point VantorPacedPusher::due (std::int64_t frame) const
{
    return streamStart + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> ((double) (frame - options.leadFrames) / deviceRate));
}

//==============================================================================
void VantorPacedPusher::statsLoop()
{
    std::unique_lock l (lock);
    std::uint64_t attempted = 0;

    while (! stopping)
    {
        if (! statsActive)
        {
            wake.wait (l, [this] { return stopping || statsActive; });
            continue;
        }

        // A new stream's baseline is read at once, later readings at the interval or when
        // the pusher needs room.
        if (attempted == streamEpoch && ! roomWanted)
        {
            wake.wait_for (l, options.statsInterval, [&] { return stopping || ! statsActive || attempted != streamEpoch || roomWanted; });
            if (stopping || ! statsActive)
                continue;
        }
        roomWanted = false;

        attempted = streamEpoch;
        l.unlock();
        readFigures (false);
        l.lock();
    }
}

std::optional<VantorPacedPusher::Reading> VantorPacedPusher::readFigures (bool finalReading)
{
    std::uint64_t epoch;
    std::int64_t pushedBefore;
    {
        const std::lock_guard l (lock);
        epoch = streamEpoch;
        pushedBefore = totalFramesPushed.load();
    }
    const auto endBefore = streamEnd.load(), sinceSkip = pushedSinceSkip.load();
    const auto asked = Clock::now();

    const auto stats = target.fetchStats();
    const auto answered = Clock::now();
    const auto generation = target.generation();
    // A push sent meanwhile may or may not be in what the figures count.
    const bool pushedMeanwhile = streamEnd.load() != endBefore;
    const auto dropped = stats ? number (*stats, K::remoteInputDropped) : std::nullopt;
    const auto padded = stats ? number (*stats, K::remoteInputPadded) : std::nullopt;
    const auto waitingNow = stats ? number (*stats, K::remoteInputWaiting) : std::nullopt;
    const auto waiting = waitingNow.value_or (0);

    if (const auto block = stats ? number (*stats, K::blockSize) : std::nullopt; block.has_value() && *block > 0)
        deviceBlock = (int) *block;

    Loss loss;
    std::optional<Reading> reading;
    {
        const std::lock_guard l (lock);
        ++readings;

        // A connection that is gone (or a session restarting the extension) answers nothing;
        // meanwhile, and with an extension without figures (an empty map), only the clock paces.
        figuresAnswer = stats.has_value();

        if (! dropped.has_value() || ! padded.has_value() || ! waitingNow.has_value())
        {
            figuresWork = ! (stats.has_value() && ! waitingNow.has_value());
            wake.notify_all();
            return std::nullopt;
        }

        if (pushedBefore >= pushedThen || ! roomKnown)
        {
            roomKnown = true;
            waitingThen = (std::int64_t) waiting;
            pushedThen = pushedBefore;
        }
        wake.notify_all();

        // A count that went down comes from a new extension (a session restarted it).
        if (epoch != baselineEpoch || generation != baselineGeneration || (std::int64_t) *dropped < lastDropped || (std::int64_t) *padded < lastPadded)
        {
            // The first reading of a stream (or of a new extension): its baseline.
            baselineEpoch = epoch;
            baselineGeneration = generation;
            lastDropped = (std::int64_t) *dropped;
            lastPadded = (std::int64_t) *padded;
            paddedWhileAudioWaited = lastPadded;
            return Reading { (std::int64_t) waiting, -1, lastPadded };
        }

        // Silence played since a reading last found audio waiting: all of it came after that audio.
        reading = Reading { (std::int64_t) waiting, std::max<std::int64_t> (0, (std::int64_t) *padded - paddedWhileAudioWaited), (std::int64_t) *padded };
        if (waiting > 0)
            paddedWhileAudioWaited = std::max (paddedWhileAudioWaited, (std::int64_t) *padded);

        if (waiting > 0 && (std::int64_t) waiting <= sinceSkip && ! pushedMeanwhile && epoch == streamEpoch)
        {
            syncFresh = true;
            syncFrame = endBefore - (std::int64_t) waiting;
            syncAt = asked + (answered - asked) / 2;
        }

        // Readings may overtake one another (this thread and finish()); counts only grow.
        loss.droppedFrames = std::max<std::int64_t> (0, (std::int64_t) *dropped - lastDropped);
        loss.paddedFrames = std::max<std::int64_t> (0, (std::int64_t) *padded - lastPadded);
        lastDropped = std::max (lastDropped, (std::int64_t) *dropped);

        if (finalReading && waiting <= 0)
            loss.paddedFrames = 0;   // maybe the silence after the stream
        else
            lastPadded = std::max (lastPadded, (std::int64_t) *padded);

        if (loss.droppedFrames == 0 && loss.paddedFrames == 0)
            return reading;

        lossTotals.totalDropped += loss.droppedFrames;
        lossTotals.totalPadded += loss.paddedFrames;
        loss.totalDropped = lossTotals.totalDropped;
        loss.totalPadded = lossTotals.totalPadded;
    }

    if (options.onLoss)
        options.onLoss (loss);

    return reading;
}
