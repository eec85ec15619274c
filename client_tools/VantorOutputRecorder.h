#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

/** Records what the extension plays on an output pair, with a JACK client of our own patched to
    the extension's two output ports, so that a stream can be checked by ear and by figures. The
    process callback only copies into storage made when the recorder opens. */
class VantorOutputRecorder
{
public:
    /** Opens a client on the current JACK server and patches it to the output ports of pair
        `pairIndex` (0 = 1/2) of the extension whose process is `extensionPid` (0 when unknown:
        then the only extension on the server). Holds up to `seconds` of audio. */
    static std::unique_ptr<VantorOutputRecorder> open (pid_t extensionPid, int pairIndex, double seconds, std::string& error);

    ~VantorOutputRecorder();
    VantorOutputRecorder (const VantorOutputRecorder&) = delete;
    VantorOutputRecorder& operator= (const VantorOutputRecorder&) = delete;

    /** Patches the recorder to the pair's ports of another extension instead (one restarted
        after a crash); false, with why, while it has none. Not on JACK's thread. */
    bool follow (pid_t extensionPid, int pairIndex, std::string& error);

    /** Records from the next block on. */
    void start() noexcept;
    void stop() noexcept;

    /** JACK's clock now (microseconds), to stamp pushes with: the clock the recorder notes
        each block's arrival on. */
    static std::uint64_t now() noexcept;
    std::int64_t numRecorded() const noexcept { return recorded.load (std::memory_order_acquire); }
    /** When each recorded block arrived: its first frame's index and JACK's clock then. */
    struct BlockTime
    {
        std::int64_t firstFrame = 0;
        std::uint64_t microseconds = 0;
    };
    std::vector<BlockTime> blockTimes() const;
    /** Recorded samples; read them after stop(). */
    const std::vector<float>& left() const noexcept { return channels[0]; }
    const std::vector<float>& right() const noexcept { return channels[1]; }

    double sampleRate() const noexcept { return rate; }
    int blockSize() const noexcept { return block; }
    std::uint32_t xruns() const noexcept { return xrunCount.load (std::memory_order_relaxed); }
    const std::string& sourceName (int channel) const noexcept { return sources[(size_t) channel]; }

private:
    VantorOutputRecorder() = default;
    static int process (jack_nframes_t, void*);
    static int xrun (void*);

    jack_client_t* client = nullptr;
    jack_port_t* ports[2] {};
    std::vector<float> channels[2];
    std::string sources[2];
    std::atomic<bool> recording { false };
    std::atomic<std::int64_t> recorded { 0 };
    std::vector<BlockTime> arrivals;
    std::atomic<std::int64_t> numArrivals { 0 };
    std::atomic<std::uint32_t> xrunCount { 0 };
    double rate = 0;
    int block = 0;
};
