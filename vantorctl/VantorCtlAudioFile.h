#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** A sound file read whole as stereo at the rate it is to be played at: mono is doubled, of
    more channels the first two are taken, and another rate is converted. */
struct VantorCtlStereoAudio
{
    std::vector<float> left, right;
    double sampleRate = 0;
    double fileSampleRate = 0;
    int fileChannels = 0;

    std::size_t numFrames() const noexcept { return left.size(); }
};

struct VantorCtlAudioFileResult
{
    std::optional<VantorCtlStereoAudio> audio;
    std::string error;   // one line, when audio is absent
};

/** targetRate 0 keeps the file's rate. */
VantorCtlAudioFileResult vantorCtlReadAudioFile (const std::string& path, double targetRate);

/** Writes the first count frames (at most as many as the shorter channel holds) as 32-bit float
    stereo WAV; the error text, or none. */
std::optional<std::string> vantorCtlWriteAudioFile (const std::string& path, const std::vector<float>& left,
                                                    const std::vector<float>& right, double sampleRate,
                                                    std::size_t count = SIZE_MAX);
