/*
 * Turns a sound file into separate left and right channels in memory, and writes two such channels
 * back out. A read passes through one interleaved stereo buffer: decoded frames are folded to two
 * channels, resampled if the rates differ, and split last, so the converter handles two channels
 * whatever the file had. Failures come back as text that names the path, and no state is kept
 * between calls.
 */
#include "VantorCtlAudioFile.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace
{
    struct SndfileCloser
    {
        void operator() (SNDFILE* f) const noexcept { sf_close (f); }
    };

    using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;
}

VantorCtlAudioFileResult vantorCtlReadAudioFile (const std::string& path, double targetRate)
{
    SF_INFO info {};
    SndfilePtr file (sf_open (path.c_str(), SFM_READ, &info));

    // With no handle to ask, sf_strerror takes null and reports why the open failed.
    if (file == nullptr)
        return { std::nullopt, "cannot read " + path + ": " + sf_strerror (nullptr) };

    // The rate is a divisor below and each frame's first sample is read, so both must be at least
    // 1.
    if (info.channels < 1 || info.samplerate < 1)
        return { std::nullopt, "cannot read " + path + ": no audio in it" };

    std::vector<float> interleaved ((std::size_t) info.frames * (std::size_t) info.channels);
    const auto got = sf_readf_float (file.get(), interleaved.data(), info.frames);

    if (got < 0)
        return { std::nullopt, "cannot read " + path + ": " + sf_strerror (file.get()) };

    // Stereo frames: mono doubled, beyond two channels the first two.
    std::vector<float> stereo ((std::size_t) got * 2);
    for (sf_count_t i = 0; i < got; ++i)
    {
        // Frames lie info.channels samples apart: with 6 channels, frame 2 starts at sample 12.
        const auto* frame = interleaved.data() + (std::size_t) i * (std::size_t) info.channels;
        stereo[2 * (std::size_t) i] = frame[0];
        stereo[2 * (std::size_t) i + 1] = info.channels > 1 ? frame[1] : frame[0];
    }

    VantorCtlStereoAudio audio;
    audio.fileSampleRate = info.samplerate;
    audio.fileChannels = info.channels;
    audio.sampleRate = targetRate > 0 ? targetRate : info.samplerate;

    if (audio.sampleRate != audio.fileSampleRate && got > 0)
    {
        const double ratio = audio.sampleRate / audio.fileSampleRate;
        // Room for the rounded-up length plus one spare frame: 3 frames at ratio 2 give 6 * 2 + 2
        // = 14 floats, which is 7 output frames.
        std::vector<float> converted ((std::size_t) std::ceil ((double) got * ratio) * 2 + 2);
        SRC_DATA data {};
        data.data_in = stereo.data();
        data.input_frames = (long) got;
        data.data_out = converted.data();
        data.output_frames = (long) converted.size() / 2;
        data.src_ratio = ratio;

        if (const auto error = src_simple (&data, SRC_SINC_MEDIUM_QUALITY, 2); error != 0)
            return { std::nullopt, "cannot convert " + path + " to " + std::to_string ((int) audio.sampleRate) + " Hz: " + src_strerror (error) };

        // The converter reports how many frames it made; cutting to that keeps unused zeros off
        // the end.
        converted.resize ((std::size_t) data.output_frames_gen * 2);
        stereo = std::move (converted);
    }

    const auto frames = stereo.size() / 2;
    audio.left.resize (frames);
    audio.right.resize (frames);
    for (std::size_t i = 0; i < frames; ++i)
    {
        audio.left[i] = stereo[2 * i];
        audio.right[i] = stereo[2 * i + 1];
    }

    return { std::move (audio), {} };
}

std::optional<std::string> vantorCtlWriteAudioFile (const std::string& path, const std::vector<float>& left,
                                                    const std::vector<float>& right, double sampleRate, std::size_t count)
{
    SF_INFO info {};
    info.samplerate = (int) std::lround (sampleRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SndfilePtr file (sf_open (path.c_str(), SFM_WRITE, &info));

    if (file == nullptr)
        return "cannot write " + path + ": " + sf_strerror (nullptr);

    // The shorter channel bounds the loop, so the default count of SIZE_MAX means everything both
    // channels hold.
    const auto frames = std::min ({ count, left.size(), right.size() });
    std::vector<float> interleaved (frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
    {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }

    if (sf_writef_float (file.get(), interleaved.data(), (sf_count_t) frames) != (sf_count_t) frames)
        return "cannot write " + path + ": " + sf_strerror (file.get());

    return std::nullopt;
}
