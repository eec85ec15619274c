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
            figures thread or on the thread that calls finish(). Keep it short. */
        std::function<void (const Loss&)> onLoss;
    };

    struct Result
    {
        std::int64_t framesPushed = 0;   // at the device's rate, by this call
        std::string error;               // empty on success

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

private:
    struct Target
    {
        std::function<void (std::vector<std::uint8_t>, double)> push;
        std::function<std::optional<VantorValue::Map>()> fetchStats;
        std::function<bool()> alive;
    };

    VantorPacedPusher (Target, Options);

    using Clock = std::chrono::steady_clock;

    std::string startStream (double inputRate);
    Result convertAndSend (const float* const* channels, const float* interleaved, int numChannels,
                           std::int64_t numFrames, bool endOfInput);
    std::string sendPending (Result&);
    Clock::time_point due (std::int64_t frame) const;
    void statsLoop();
    void readFigures (bool finalReading);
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
    std::int64_t streamFrames = 0;          // frames sent in this stream
    std::atomic<std::int64_t> totalFramesPushed { 0 };

    // Shared with the figures thread.
    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false, statsActive = false;
    std::uint64_t streamEpoch = 0, baselineEpoch = 0;
    std::int64_t lastDropped = 0, lastPadded = 0;
    // The room in the bound: frames waiting by the last figures, and how many had been pushed
    // when they were asked for (later pushes came after them on the connection).
    std::uint64_t readings = 0;
    bool roomKnown = false, roomWanted = false, figuresWork = true;
    std::int64_t waitingThen = 0, pushedThen = 0, streamFirstFrame = 0;
    Loss lossTotals;
    std::thread statsThread;
};
