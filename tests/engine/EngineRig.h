#pragma once

#include "JackProbe.h"
#include "JackServer.h"
#include "MessageLoop.h"
#include "VantorAudioGraph.h"
#include "VantorMidiHub.h"

#include <gtest/gtest.h>

namespace vantor::test
{
    /** A private JACK server, the engine on it, and a probe patched to the engine's first
        inputs and to its output ports. */
    struct EngineRig
    {
        explicit EngineRig (ScopedJackServer::Options options = {},
                            VantorAudioGraph::InputAtBoot inputAtBoot = VantorAudioGraph::InputAtBoot::enabled)
            : server (options)
        {
            if (! server.isRunning())
                return;

            engine = std::make_unique<VantorAudioGraph> (hub, inputAtBoot);
            probe = std::make_unique<JackProbe> (options.captureChannels, options.playbackChannels);
            settled = settle (inputAtBoot == VantorAudioGraph::InputAtBoot::enabled ? options.captureChannels : 0,
                             options.playbackChannels);
        }

        /** JACK reports a device's connected ports a little after it opens; waits until the
            device has the expected active channels and the engine follows them. (The graph's
            own output count is not checked: JUCE's player sets it to the device's whenever the
            device starts.) */
        bool settle (int inputs, int outputs)
        {
            return waitUntil ([&]
            {
                auto* device = engine->getDeviceManager().getCurrentAudioDevice();
                return device != nullptr
                    && device->getActiveInputChannels().countNumberOfSetBits() == inputs
                    && device->getActiveOutputChannels().countNumberOfSetBits() == outputs
                    && engine->getNumInputPairs() == inputs / 2
                    && engine->getNumOutputPairs() == std::max (outputs, 2) / 2
                    && engine->getGraph().getTotalNumInputChannels() == inputs;
            });
        }

        ~EngineRig()
        {
            probe.reset();
            engine.reset();
        }

        bool ready() const { return settled && probe != nullptr && probe->isOpen(); }

        /** Feeds a constant into engine input channel ch (0-based). */
        void feedDc (int ch, float value)
        {
            probe->setSignal (ch, { value, 0.0f, 0.0 });
            ASSERT_TRUE (probe->connectFeedTo (ch, "vantor-host:in_" + std::to_string (ch + 1)));
        }

        /** The common start: 0.5 into input 1, 0.25 into input 2, every output recorded, the
            engine unmuted. */
        void playStereoDcUnmuted()
        {
            feedDc (0, 0.5f);
            feedDc (1, 0.25f);
            recordOutputs();
            engine->setOutputMuted (false);
        }

        /** Records every engine output into the probe's recorders. */
        void recordOutputs()
        {
            for (int ch = 0; ch < server.getOptions().playbackChannels; ++ch)
                ASSERT_TRUE (probe->connectRecorderFrom (ch, "vantor-host:out_" + std::to_string (ch + 1)));
        }

        /** Records `seconds` of fresh output and returns recorder ch's samples. */
        std::vector<std::vector<float>> recordFor (double seconds)
        {
            probe->startRecording();
            EXPECT_TRUE (probe->waitForSamples ((int) (seconds * server.getOptions().sampleRate)));
            std::vector<std::vector<float>> result;
            for (int ch = 0; ch < server.getOptions().playbackChannels; ++ch)
                result.push_back (probe->recording (ch));
            return result;
        }

        ScopedJackServer server;
        VantorMidiHub hub;
        std::unique_ptr<VantorAudioGraph> engine;
        std::unique_ptr<JackProbe> probe;
        bool settled = false;
    };
}
