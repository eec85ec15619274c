#pragma once

#include "JackProbe.h"
#include "JackServer.h"
#include "MessageLoop.h"
#include "NotificationRecorder.h"
#include "VantorExtensionProcess.h"
#include "VantorHostClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantor::test
{
    using Notifications = NotificationRecorder;

    /** The real vantor-host-extension on a private JACK server, with one client connected. */
    struct ExtensionRig
    {
        struct Options
        {
            std::vector<std::string> arguments;
            bool withJack = true;
            bool connect = true;
            /** Off where a test needs the server's own timing (xruns, dead clients). */
            bool synchronousJack = true;
        };

        ExtensionRig();
        explicit ExtensionRig (Options);
        ~ExtensionRig();

        bool ready() const { return process != nullptr && (client != nullptr || ! options.connect); }

        /** A further connection to the same process. */
        struct Connection
        {
            std::shared_ptr<Notifications> notifications;
            std::unique_ptr<VantorHostClient> client;
        };
        Connection connectAnother();

        /** Loads and waits for the one load notification it brings. */
        Notifications::Load load (const std::string& path);

        /** Ends the process with SIGTERM and returns how it ended. */
        std::optional<VantorExitStatus> terminate();

        /** What the process wrote to its standard output and error. */
        std::string log() const;

        /** Open file descriptors of the process. */
        int openFileDescriptors() const;

        Options options;
        std::unique_ptr<ScopedJackServer> jack;
        std::unique_ptr<ScopedNoJackServer> noJack;
        std::string logPath;
        std::unique_ptr<VantorExtensionProcess> process;
        std::shared_ptr<Notifications> notifications = std::make_shared<Notifications>();
        std::unique_ptr<VantorHostClient> client;
        std::atomic<bool> lost { false };
        std::string lostText;
        std::mutex lostLock;
    };

    /** The extension's first outputs ("vantor-host:out_1" on), recorded by a JACK client of the
        test's own patched to them when it is made. */
    struct ExtensionOutput
    {
        explicit ExtensionOutput (int channels = 2);

        /** Whether the recorders were patched (the extension's output ports appeared). */
        bool patched = false;

        /** RMS of each channel over `seconds`, after `settleSeconds` that are not measured; a
            failure, and -1 for every channel, when the recording does not come. */
        std::vector<float> levels (double seconds = 0.5, double settleSeconds = 0.5);

        JackProbe probe;
    };

    /** Pushes a stereo sine at real-time pace from a thread of its own while it lives. */
    class SinePusher
    {
    public:
        SinePusher (VantorHostEngineXPC& engine, float amplitude, double frequency, double sampleRate = 48000.0, int blockFrames = 480);
        ~SinePusher();

    private:
        std::atomic<bool> running { true };
        std::thread thread;
    };

    /** A VST3 plug-in's state (as its host wrapper writes it) with its first parameters set
        to these normalised values, from an instance of this process's own (message thread);
        empty if it cannot be made. */
    VantorValue::Bytes vst3StateWith (const std::string& bundle, const std::vector<float>& parameterValues);

    /** The test effect's state with its gain set. */
    VantorValue::Bytes effectStateWithGain (float gain);

    const std::string effectVst3 = VANTOR_TEST_EFFECT_VST3;
    const std::string effectLv2 = VANTOR_TEST_EFFECT_LV2;
    const std::string monoLv2 = VANTOR_TEST_MONO_LV2;
    const std::string mdaDelay = "http://drobilla.net/plugins/mda/Delay";
}
