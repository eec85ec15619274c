/*
 * Runs the extension for the tests and supplies what they measure it with. A rig first sets up a
 * JACK server or the lack of one, then launches the process with its output going to a log file,
 * and then connects a client; its destructor takes this down and judges the exit status and the
 * log. Alongside it are a recorder for the extension's output levels, a thread that feeds it a
 * sine, and helpers that build VST3 states in the test's own process.
 */
#include "ExtensionRig.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include "VantorRemoteAudioFrame.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vantor::test
{
    //==============================================================================
    ExtensionRig::ExtensionRig() : ExtensionRig (Options {}) {}

    ExtensionRig::ExtensionRig (Options o) : options (std::move (o))
    {
        if (options.withJack)
        {
            ScopedJackServer::Options jackOptions;
            jackOptions.synchronous = options.synchronousJack;
            jack = std::make_unique<ScopedJackServer> (jackOptions);

            // Returning here leaves process null, so ready() is false and the test stops at its
            // own assertion.
            if (! jack->isRunning())
                return;
        }
        else
        {
            noJack = std::make_unique<ScopedNoJackServer>();
        }

        const auto logFile = juce::File::createTempFile (".log");
        logPath = logFile.getFullPathName().toStdString();

        VantorExtensionProcess::Options launch;
        launch.executable = VANTOR_EXTENSION_EXECUTABLE;
        launch.arguments = options.arguments;
        launch.logPath = logPath;
        auto launched = VantorExtensionProcess::launch (launch);
        // EXPECT is used because gtest's fatal assertions cannot be used in a constructor; the
        // null check below does the stopping.
        EXPECT_NE (launched.process, nullptr) << launched.error << "\n" << log();
        process = std::move (launched.process);

        if (process == nullptr || ! options.connect)
            return;

        auto connected = process->connect (notifications, [this] (const std::string& what)
        {
            std::lock_guard<std::mutex> guard (lostLock);
            lostText = what;
            // Set after the text, so whoever sees lost as true and then takes lostLock finds the
            // text already written.
            lost = true;
        });
        EXPECT_NE (connected.client, nullptr) << connected.error;
        client = std::move (connected.client);
    }

    ExtensionRig::~ExtensionRig()
    {
        // The client's lost-connection handler captures this rig. Left to member destruction,
        // lostLock and lostText would go before the client, as they are declared after it.
        client.reset();

        if (process != nullptr)
        {
            const auto status = process->terminate (20000);
            process.reset();
            // Read once the process has been ended, so that reports written during its shutdown
            // are included.
            const auto text = log();

            // Every test ends the process with SIGTERM, which must end it cleanly and soon.
            EXPECT_TRUE (status.has_value() && ! status->signalled && status->code == 0)
                << (status ? status->describe() : std::string ("did not end")) << "\n" << text;

            // Whatever a test did, the process must not have left a sanitizer's report.
            EXPECT_EQ (text.find ("ERROR: AddressSanitizer"), std::string::npos) << text;
            EXPECT_EQ (text.find ("runtime error:"), std::string::npos) << text;
        }

        // The path is still empty when the JACK server did not start, because the constructor
        // returned before making the file.
        if (! logPath.empty())
            unlink (logPath.c_str());
    }

    ExtensionRig::Connection ExtensionRig::connectAnother()
    {
        Connection c;
        c.notifications = std::make_shared<Notifications>();
        auto result = process->connect (c.notifications);
        EXPECT_NE (result.client, nullptr) << result.error;
        c.client = std::move (result.client);
        return c;
    }

    Notifications::Load ExtensionRig::load (const std::string& path)
    {
        // Counted before the request, since the notification may arrive before the reply has been
        // handled.
        const auto before = notifications->count ("load");
        EXPECT_TRUE (client->loadPlugin (path).ok());
        EXPECT_TRUE (notifications->waitFor ([&] (const auto& n) { return n.count ("load") > before; })) << path;
        const auto loads = notifications->loads();
        return loads.empty() ? Notifications::Load {} : loads.back();
    }

    std::optional<VantorExitStatus> ExtensionRig::terminate()
    {
        // The client goes first here too, but the process object stays, so the destructor still
        // checks its status and log.
        client.reset();
        return process->terminate (30000);
    }

    std::string ExtensionRig::log() const
    {
        std::ifstream in (logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Each entry under /proc/<pid>/fd is one descriptor; "." and ".." are skipped. If the
    // directory cannot be opened the result is 0.
    int ExtensionRig::openFileDescriptors() const
    {
        const auto dir = "/proc/" + std::to_string (process->pid()) + "/fd";
        int count = 0;

        if (auto* d = opendir (dir.c_str()))
        {
            while (auto* entry = readdir (d))
                if (entry->d_name[0] != '.')
                    ++count;

            closedir (d);
        }

        return count;
    }

    //==============================================================================
    ExtensionOutput::ExtensionOutput (int channels) : probe (0, channels)
    {
        // The ports may not exist yet, so the whole set is tried again until every channel
        // connects or 30 seconds pass. Channel 0 is patched to out_1.
        patched = probe.isOpen() && waitWithoutDispatching ([&]
        {
            for (int ch = 0; ch < channels; ++ch)
                if (! probe.connectRecorderFrom (ch, "vantor-host:out_" + std::to_string (ch + 1)))
                    return false;
            return true;
        }, 30000);
    }

    std::vector<float> ExtensionOutput::levels (double seconds, double settleSeconds)
    {
        const auto rate = probe.getSampleRate();
        // With the defaults at 48000 Hz both are 24000: the wait is for 48000 samples, and only
        // the second half is measured.
        const int settle = (int) (settleSeconds * rate), n = (int) (seconds * rate);
        const auto channels = (size_t) probe.recorderCount();
        probe.startRecording();

        if (! probe.waitForSamples (settle + n))
        {
            ADD_FAILURE() << "the recording of the extension's output did not come";
            // An RMS is never negative, so -1 cannot be mistaken for silence.
            return std::vector<float> (channels, -1.0f);
        }

        std::vector<float> result;
        for (size_t ch = 0; ch < channels; ++ch)
            result.push_back (rms (probe.recording ((int) ch, settle, n)));
        return result;
    }

    SinePusher::SinePusher (VantorHostEngineXPC& engine, float amplitude, double frequency, double sampleRate, int blockFrames)
    {
        // The engine is captured by reference and must outlive this object.
        thread = std::thread ([this, &engine, amplitude, frequency, sampleRate, blockFrames]
        {
            std::vector<float> left ((size_t) blockFrames), right ((size_t) blockFrames);
            double phase = 0.0;
            const double step = 2.0 * juce::MathConstants<double>::pi * frequency / sampleRate;
            const auto period = std::chrono::duration<double> (blockFrames / sampleRate);
            auto next = std::chrono::steady_clock::now();

            while (running)
            {
                for (int i = 0; i < blockFrames; ++i)
                {
                    left[(size_t) i] = right[(size_t) i] = amplitude * (float) std::sin (phase);
                    phase += step;
                }

                engine.pushAudioInput (VantorRemoteAudioFrame::encode (left.data(), right.data(), blockFrames), sampleRate);
                // Advancing a fixed schedule, 10 ms for 480 frames at 48000 Hz, keeps the time
                // spent encoding and pushing from adding up as drift.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
                std::this_thread::sleep_until (next);
            }
        });
    }

    SinePusher::~SinePusher()
    {
        // The thread sees this after at most the block in progress and its sleep. It must be
        // joined, as destroying a joinable std::thread terminates the program.
        running = false;
        thread.join();
    }

    VantorValue::Bytes vst3StateWith (const std::string& bundle, const std::vector<float>& parameterValues)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, bundle);

        if (found.isEmpty())
            return {};

        juce::String error;
        auto instance = format.createInstanceFromDescription (*found[0], 48000.0, 256, error);

        if (instance == nullptr)
            return {};

        // Stops at the shorter of the two lists: surplus values are ignored, and parameters
        // without a value keep what the new instance gave them.
        for (size_t i = 0; i < parameterValues.size() && (int) i < instance->getParameters().size(); ++i)
            instance->getParameters()[(int) i]->setValue (parameterValues[i]);

        juce::MemoryBlock block;
        instance->getStateInformation (block);
        const auto* data = static_cast<const std::uint8_t*> (block.getData());
        return { data, data + block.getSize() };
    }

    VantorValue::Bytes effectStateWithGain (float gain)
    {
        return vst3StateWith (effectVst3, { gain });
    }
}
