#pragma once

#include "VantorHostClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class VantorHostSession;

/** Streams a host application's audio into the extension as the extension can take it.

    The extension keeps at most 2,048 pushed frames waiting and plays them at its device's
    rate: a push that goes over the bound loses its oldest frames, and audio at another rate
    plays at the wrong pitch. The pusher takes audio of any channel count (mono feeds both
    sides, of more than two channels the first two are taken) at any rate, converts the rate
    to the device's (libsamplerate), and pushes it in blocks at real-time pace, a little ahead
    of the device's clock. While a stream runs it reads the extension's figures: it never pushes
    more than the bound leaves room for by the last figures (a device that stalls holds the
    pusher back rather than losing frames), and it reports frames that the extension dropped
    (over the bound) or padded with silence (pushed too late) through Options::onLoss.

    A pushing thread that wakes so late that the device has already played past the audio it
    owes (the extension padded that time with silence, as its figures tell) skips that audio
    instead of pushing it late, which would leave every later frame as much later for the rest
    of the stream: the audio stays where the device has it and the delay stays the lead. The
    first frames after a skip fade in (fadeSeconds); skipped frames are counted and reported
    through Options::onSkip. Lateness of less than one device block (or before the block is
    known from the figures) restarts the clock instead: there the device may not have run dry.
    Through a session that restarts a crashed extension, the stream goes on at the new one
    where the clock is, faded in: what the old one had not played, and the restart's time,
    are skipped (played late, they would make all the rest late, and could carry whatever
    took the old extension down into the new one).

    One thread of the host application calls push() and finish(): not a notification (the
    connection's delivery thread) and not an audio thread, since both block until the audio is
    due. The client (or session) must outlive the pusher.
*/
class VantorPacedPusher
{
public:
    /** Frames the extension lost, from its figures. */
    struct Loss
    {
        std::int64_t droppedFrames = 0;   // cut by the extension's 2,048-frame bound, since the last report
        std::int64_t paddedFrames = 0;    // silence played for input that came too late, since the last report
        std::int64_t totalDropped = 0;    // since the pusher was made
        std::int64_t totalPadded = 0;
    };

    enum class Quality { best, medium, fastest };

    /** Audio that a late pushing thread left out, since the device had played past it. */
    struct Skip
    {
        std::int64_t firstFrame = 0;     // stream frame (at the device's rate) of the first skipped frame
        std::int64_t frames = 0;
        std::int64_t totalSkipped = 0;   // since the pusher was made
    };

    struct Options
    {
        /** The device's rate; 0 reads it from the extension's figures when a stream starts. */
        double deviceSampleRate = 0;

        /** Frames per push at the device's rate (1 to 1,024). */
        int blockFrames = 256;

        /** How many frames pushes run ahead of the device (256 to 1,024): more rides out
            longer delays of the pushing thread, less plays sooner. */
        int leadFrames = 512;

        /** Rate conversion quality (libsamplerate's sinc converters). */
        Quality quality = Quality::medium;

        /** How often, at most, the extension's figures are read while a stream runs (they are
            also read whenever the pusher must know how much still waits before it may push). */
        std::chrono::milliseconds statsInterval { 20 };

        /** Called when the extension dropped or padded frames of a stream, on the pusher's
            figures thread, on the thread that pushes (when it is late) or on the thread that calls
            finish(). Keep it short. */
        std::function<void (const Loss&)> onLoss;

        /** Called on the pushing thread, once per skip, before the first push after it. */
        std::function<void (const Skip&)> onSkip;

        /** Called on the pushing thread when a push is due, before the pusher looks at how
            late it is, with the stream frame (at the device's rate, skipped frames counted)
            it would start at: a hook that sleeps makes that push late, as a thread held up
            there would be. */
        std::function<void (std::int64_t)> beforePush;

        /** Called on the pushing thread right after each push is sent, with its first stream
            frame and its length: to time pushes. */
        std::function<void (std::int64_t firstFrame, std::int64_t frames)> afterPush;

        /** Length of the fade in after a skip. */
        double fadeSeconds = 0.003;
    };

    struct Result
    {
        std::int64_t framesPushed = 0;   // at the device's rate, by this call
        std::string error;               // empty on success
        std::int64_t framesSkipped = 0;  // at the device's rate, by this call

        bool ok() const noexcept { return error.empty(); }
    };

    /** Pushes through a client, or through a session (whose pushes are dropped while it
        restarts a crashed extension). */
    explicit VantorPacedPusher (VantorHostClient& client);
    explicit VantorPacedPusher (VantorHostSession& session);
    VantorPacedPusher (VantorHostClient& client, Options options);
    VantorPacedPusher (VantorHostSession& session, Options options);
    ~VantorPacedPusher();

    VantorPacedPusher (const VantorPacedPusher&) = delete;
    VantorPacedPusher& operator= (const VantorPacedPusher&) = delete;

    /** Takes numFrames frames of numChannels planar channels at sampleRate and pushes them
        at real-time pace; returns when the last of them has been sent, at most
        leadFrames + blockFrames ahead of the device playing them. Any amount at once: a
        whole file is paced as well as a capture block. The first push after construction or
        finish() starts a stream. A changed sampleRate restarts the converter.
        After the connection is lost it returns at once with an error (the client reports the
        loss itself, once). */
    Result push (const float* const* channels, int numChannels, std::int64_t numFrames, double sampleRate);

    /** The same for interleaved frames. */
    Result pushInterleaved (const float* interleaved, int numChannels, std::int64_t numFrames, double sampleRate);

    /** Ends the stream: pushes what the converter holds back, reads the figures a last time
        (reporting losses), and returns once they show nothing waiting (at most 5 s), so that
        what the host does next does not cut the stream's end. The next push starts a new
        stream. */
    Result finish();

    /** The losses reported so far (totals). Any thread. */
    Loss totals() const;

    /** The device rate of the current (or last) stream; 0 before the first push. */
    double deviceSampleRate() const noexcept { return deviceRate; }

    /** Frames pushed since construction, at the device's rate. */
    std::int64_t framesPushed() const noexcept { return totalFramesPushed.load(); }

    /** Frames skipped since construction, at the device's rate. */
    std::int64_t framesSkipped() const noexcept { return totalFramesSkipped.load(); }

private:
    struct Target
    {
        // False when no extension took the frames (a session between two).
        std::function<bool (std::vector<std::uint8_t>, double)> push;
        std::function<std::optional<VantorValue::Map>()> fetchStats;
        std::function<bool()> alive;
        // Which extension the pushes reach (a session counts the ones it started).
        std::function<std::uint64_t()> generation;
    };

    VantorPacedPusher (Target, Options);

    using Clock = std::chrono::steady_clock;

    std::string startStream (double inputRate);
    Result convertAndSend (const float* const* channels, const float* interleaved, int numChannels,
                           std::int64_t numFrames, bool endOfInput);
    /** Sends the pending frames but the last keepFrames. */
    std::string sendPending (Result&, std::size_t keepFrames = 0);
    bool extensionChanged() const;
    /** The next frames sent fade in (after a gap). */
    void startFadeIn();
    /** Frames of the stream, from streamFrames on, that no extension gets. */
    void countSkipped (std::int64_t frames, Result&);
    void followNewExtension (Clock::time_point now);
    Clock::time_point due (std::int64_t frame) const;
    /** Leaves out what the device has already played past; false when not late enough. */
    bool skipLateFrames (Clock::time_point now, Result&);
    void reportSkip();
    /** Moves the clock to where the last figures found the device, when it drifted from it. */
    void followDevice();
    void statsLoop();
    struct Reading
    {
        std::int64_t waiting = 0;   // frames waiting in the extension
        std::int64_t silence = 0;   // padded since a reading last found audio waiting (or a skip); -1: the stream's first reading
        std::int64_t padded = 0;    // padded since the extension started
    };
    /** Reads the figures, reports losses; the reading when they answered. */
    std::optional<Reading> readFigures (bool finalReading);
    /** Waits until the figures leave room for n more frames within the bound; the error when
        the connection is lost meanwhile or the device plays nothing for 5 s. */
    std::string waitForRoom (std::int64_t n);

    Target target;
    Options options;

    struct Converter;
    std::unique_ptr<Converter> converter;   // when the input rate differs from the device's
    double inputRate = 0, deviceRate = 0;
    std::vector<float> stereoIn, pending;   // interleaved stereo; pending at the device's rate
    std::size_t pendingRead = 0;            // floats of pending already sent

    bool streaming = false;
    Clock::time_point streamStart;
    std::int64_t streamFrames = 0;          // frames sent or skipped in this stream
    std::atomic<std::int64_t> totalFramesPushed { 0 }, totalFramesSkipped { 0 };
    std::atomic<int> deviceBlock { 0 };     // from the figures; 0 until known
    // The stream frame after the last one pushed, and frames pushed since the last skip: what
    // waits in the extension are the frames just before the first, if fewer than the second.
    std::atomic<std::int64_t> streamEnd { 0 }, pushedSinceSkip { 0 };
    int fadeFrames = 0, fadeDone = 0;       // the fade in after a skip
    std::int64_t owedSkip = 0;              // frames still to skip, beyond the audio converted so far
    std::uint64_t pushGeneration = 0;       // the extension this stream's pushes reach
    Skip unreported;                        // frames 0: none

    // Shared with the figures thread.
    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false, statsActive = false;
    std::uint64_t streamEpoch = 0, baselineEpoch = 0, baselineGeneration = 0;
    std::int64_t lastDropped = 0, lastPadded = 0, paddedWhileAudioWaited = 0;
    // Where the device was by the last figures (the frame it would read next, and when).
    bool syncFresh = false;
    std::int64_t syncFrame = 0;
    Clock::time_point syncAt;
    // The room in the bound: frames waiting by the last figures, and how many had been pushed
    // when they were asked for (later pushes came after them on the connection).
    std::uint64_t readings = 0;
    bool roomKnown = false, roomWanted = false, figuresWork = true, figuresAnswer = true;
    std::int64_t waitingThen = 0, pushedThen = 0, streamFirstFrame = 0;
    Loss lossTotals;
    std::thread statsThread;
};
