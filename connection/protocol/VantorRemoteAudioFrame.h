#pragma once

#include "VantorValue.h"

#include <cstddef>
#include <cstdint>

/** The payload of pushAudioInput:sampleRate:: interleaved stereo frames of two native-endian
    32-bit floats (left, right); any trailing partial frame is ignored. Stateless; any thread.
*/
namespace VantorRemoteAudioFrame
{
    constexpr std::size_t bytesPerFrame = 2 * sizeof (float);

    /** n = floor (floor (L / 4) / 2) in signed 32-bit arithmetic; payloads beyond the 32-bit
        range count as the largest one it holds. */
    std::int32_t frameCount (std::size_t payloadBytes) noexcept;

    /** Interleaves numFrames samples of left and right into a new payload. */
    VantorValue::Bytes encode (const float* left, const float* right, std::int32_t numFrames);

    /** Splits the whole frames of a payload into left and right, which have room for
        frameCount (payloadBytes) samples each; returns that count. Allocates nothing. */
    std::int32_t decode (const std::uint8_t* payload, std::size_t payloadBytes, float* left, float* right) noexcept;
}
