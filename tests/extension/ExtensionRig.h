#pragma once

#include "JackProbe.h"
#include "JackServer.h"
#include "MessageLoop.h"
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
    /** Every notification a client received, in order, with the load notifications' arguments.
        Notifications arrive on the connection's thread; the test waits for them. */
    class Notifications : public VantorHostClientXPC
    {
    public:
        struct Load
        {
            std::optional<std::string> name;
            double width = 0, height = 0;
            bool resizable = false;
            double minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
            std::optional<std::string> error;
        };

        void engineBooted() override;
        void loadCompletedWithName (std::optional<std::string> name, double editorWidth, double editorHeight, bool resizable,
                                    double minWidth, double minHeight, double maxWidth, double maxHeight,
                                    std::optional<std::string> error) override;
        void editorSizeChangedWithWidth (double width, double height) override;
        void deviceListChanged() override;
        void pluginParameterChangedAtIndex (std::int64_t index, double value) override;

        /** Names of the notifications so far ("engineBooted", "load", "size", "devices"). */
        std::vector<std::string> names() const;
        std::vector<Load> loads() const;
        std::vector<std::pair<double, double>> sizes() const;
        /** (index, value) of each "parameter" notification. */
        std::vector<std::pair<std::int64_t, double>> parameterChanges() const;
        int count (const std::string& name) const;

        /** Waits (without the message loop: the test talks to another process) until the
            condition on this object holds. */
        bool waitFor (const std::function<bool (const Notifications&)>& condition, int timeoutMs = 60000) const;

    private:
        void add (const std::string& name);

        mutable std::mutex lock;
        mutable std::condition_variable changed;
        std::vector<std::string> received;
        std::vector<Load> loadList;
        std::vector<std::pair<double, double>> sizeList;
        std::vector<std::pair<std::int64_t, double>> parameterList;
    };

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
