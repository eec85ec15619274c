/*
 * Measures the sound that comes out of the extension while a sine is streamed into it through the
 * test effect. Each test loads the effect before opening the output and starting the pusher, then
 * compares RMS levels with the value worked out from amplitude and effect gain. Mute, master gain
 * and refused device changes are judged by those levels.
 */
#include "ExtensionRig.h"

#include "VantorDeviceInventory.h"
#include "VantorRemoteAudioFrame.h"

#include <cmath>

using namespace vantor::test;

namespace
{
    TEST (ExtensionAudio, AStreamedSinePlaysThroughTheEffectScaledByItsGainOnlyWhileUnmuted)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (effectLv2).error, std::nullopt);
        ExtensionOutput out;
        ASSERT_TRUE (out.patched) << "the extension's output ports did not appear";

        const float amplitude = 0.5f;
        // 0.5 x 0.5 / 1.414 gives about 0.177.
        const float expected = amplitude * 0.5f / std::sqrt (2.0f); // effect gain 0.5, sine RMS
        SinePusher pusher (rig.client->engine(), amplitude, 440.0);

        // The sine is already streaming, so silence here comes from the mute and not from a
        // missing input.
        const auto muted = out.levels();
        EXPECT_LT (muted[0], 1e-4f) << "the engine starts muted";
        EXPECT_LT (muted[1], 1e-4f);

        ASSERT_TRUE (rig.client->setMuted (false).ok());
        const auto playing = out.levels();
        EXPECT_NEAR (playing[0], expected, expected * 0.1f);
        EXPECT_NEAR (playing[1], expected, expected * 0.1f);

        ASSERT_TRUE (rig.client->setMasterGain (0.5f).ok());
        const auto halved = out.levels();
        // About 0.088, and the tolerance is again a tenth of the level expected.
        EXPECT_NEAR (halved[0], expected * 0.5f, expected * 0.05f);

        // The master gain is still 0.5, so only the mute can bring the level to zero.
        ASSERT_TRUE (rig.client->setMuted (true).ok());
        const auto silent = out.levels();
        EXPECT_LT (silent[0], 1e-4f);
        EXPECT_LT (silent[1], 1e-4f);
    }
}

namespace
{
    TEST (ExtensionAudio, AnUnknownOrEmptyOutputDeviceNameIsRefusedAndTheCurrentDeviceKeepsPlaying)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (effectLv2).error, std::nullopt);
        ASSERT_TRUE (rig.client->setMuted (false).ok());
        ExtensionOutput out;
        ASSERT_TRUE (out.patched) << "the extension's output ports did not appear";
        SinePusher pusher (rig.client->engine(), 0.5f, 440.0);

        const float expected = 0.5f * 0.5f / std::sqrt (2.0f);
        const auto before = out.levels();
        // Sound must be playing first, or the checks after each refusal would prove nothing.
        ASSERT_NEAR (before[0], expected, expected * 0.1f);

        for (const auto& [name, error] : { std::pair<std::string, std::string> { "no such device", "No such device: no such device" },
                                           { "", "No such device: (an empty name)" } })
        {
            const auto reply = rig.client->selectOutputDevice (name);
            // The call itself succeeds; the refusal is the text carried in its value.
            ASSERT_TRUE (reply.ok()) << reply.error;
            EXPECT_EQ (*reply.value, std::optional<std::string> (error));

            const auto inventory = VantorDeviceInventory::fromMap (*rig.client->fetchDeviceInventory().value);
            ASSERT_TRUE (inventory.has_value());
            EXPECT_EQ (inventory->currentOutputDevice, "system");

            // Measured anew after each refusal, on both channels, because the inventory alone
            // would not show that playback had stopped.
            const auto after = out.levels();
            EXPECT_NEAR (after[0], expected, expected * 0.1f) << "after \"" << name << "\"";
            EXPECT_NEAR (after[1], expected, expected * 0.1f) << "after \"" << name << "\"";
        }
    }
}
