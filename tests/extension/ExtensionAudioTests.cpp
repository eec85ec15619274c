#include "ExtensionRig.h"

#include "VantorDeviceInventory.h"
#include "VantorRemoteAudioFrame.h"

#include <cmath>

using namespace vantor::test;

namespace
{
    /** The extension's output pair 1/2, recorded by a JACK client of the test's own. */
    struct OutputRecorder
    {
        OutputRecorder() : probe (0, 2)
        {
            const bool patched = waitUntil ([&]
            {
                return probe.connectRecorderFrom (0, "vantor-host:out_1") && probe.connectRecorderFrom (1, "vantor-host:out_2");
            }, 30000);
            EXPECT_TRUE (patched) << "the extension's output ports did not appear";
        }

        /** RMS of both channels over `seconds`, after half a second to settle. */
        std::pair<float, float> levels (double seconds = 0.5)
        {
            probe.waitForSamples (24000);
            probe.startRecording();
            const int n = static_cast<int> (seconds * probe.getSampleRate());
            EXPECT_TRUE (probe.waitForSamples (n));
            return { rms (probe.recording (0, 0, n)), rms (probe.recording (1, 0, n)) };
        }

        JackProbe probe;
    };

    TEST (ExtensionAudio, AStreamedSinePlaysThroughTheEffectScaledByItsGainOnlyWhileUnmuted)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (effectLv2).error, std::nullopt);
        OutputRecorder out;

        const float amplitude = 0.5f;
        const float expected = amplitude * 0.5f / std::sqrt (2.0f); // effect gain 0.5, sine RMS
        SinePusher pusher (rig.client->engine(), amplitude, 440.0);

        const auto muted = out.levels();
        EXPECT_LT (muted.first, 1e-4f) << "the engine starts muted";
        EXPECT_LT (muted.second, 1e-4f);

        ASSERT_TRUE (rig.client->setMuted (false).ok());
        const auto playing = out.levels();
        EXPECT_NEAR (playing.first, expected, expected * 0.1f);
        EXPECT_NEAR (playing.second, expected, expected * 0.1f);

        ASSERT_TRUE (rig.client->setMasterGain (0.5f).ok());
        const auto halved = out.levels();
        EXPECT_NEAR (halved.first, expected * 0.5f, expected * 0.05f);

        ASSERT_TRUE (rig.client->setMuted (true).ok());
        const auto silent = out.levels();
        EXPECT_LT (silent.first, 1e-4f);
        EXPECT_LT (silent.second, 1e-4f);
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
        OutputRecorder out;
        SinePusher pusher (rig.client->engine(), 0.5f, 440.0);

        const float expected = 0.5f * 0.5f / std::sqrt (2.0f);
        const auto before = out.levels();
        ASSERT_NEAR (before.first, expected, expected * 0.1f);

        for (const auto& [name, error] : { std::pair<std::string, std::string> { "no such device", "No such device: no such device" },
                                           { "", "No such device: (an empty name)" } })
        {
            const auto reply = rig.client->selectOutputDevice (name);
            ASSERT_TRUE (reply.ok()) << reply.error;
            EXPECT_EQ (*reply.value, std::optional<std::string> (error));

            const auto inventory = VantorDeviceInventory::fromMap (*rig.client->fetchDeviceInventory().value);
            ASSERT_TRUE (inventory.has_value());
            EXPECT_EQ (inventory->currentOutputDevice, "system");

            const auto after = out.levels();
            EXPECT_NEAR (after.first, expected, expected * 0.1f) << "after \"" << name << "\"";
            EXPECT_NEAR (after.second, expected, expected * 0.1f) << "after \"" << name << "\"";
        }
    }
}
