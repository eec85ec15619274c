/*
 * Packs two float channels into one interleaved stereo payload and splits such a payload back.
 * decode() takes its loop bound from frameCount(), so leftover bytes at the end are never read.
 */
#include "VantorRemoteAudioFrame.h"

#include <cstring>
#include <limits>

namespace VantorRemoteAudioFrame
{
    std::int32_t frameCount (std::size_t payloadBytes) noexcept
    {
        constexpr auto maxBytes = static_cast<std::size_t> (std::numeric_limits<std::int32_t>::max());
        // The clamp comes before the cast, as a larger size would not fit the signed type. 20
        // bytes hold 5 floats, so 2 whole frames.
        const auto length = static_cast<std::int32_t> (payloadBytes > maxBytes ? maxBytes : payloadBytes);
        return (length / 4) / 2;
    }

    VantorValue::Bytes encode (const float* left, const float* right, std::int32_t numFrames)
    {
        if (numFrames <= 0)
            return {};

        VantorValue::Bytes out (static_cast<std::size_t> (numFrames) * bytesPerFrame);
        auto* p = out.data();
        for (std::int32_t i = 0; i < numFrames; ++i)
        {
            // Copied bytewise, since a byte buffer need not be aligned for float.
            std::memcpy (p, left + i, sizeof (float));
            std::memcpy (p + sizeof (float), right + i, sizeof (float));
            p += bytesPerFrame;
        }
        return out;
    }

    std::int32_t decode (const std::uint8_t* payload, std::size_t payloadBytes, float* left, float* right) noexcept
    {
        const auto n = frameCount (payloadBytes);
        for (std::int32_t i = 0; i < n; ++i)
        {
            const auto* p = payload + static_cast<std::size_t> (i) * bytesPerFrame;
            std::memcpy (left + i, p, sizeof (float));
            std::memcpy (right + i, p + sizeof (float), sizeof (float));
        }
        return n;
    }
}
