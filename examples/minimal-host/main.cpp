// The smallest host application: starts the extension, boots it, loads a plug-in, streams a
// WAV file through it at real-time pace, reads its parameters and state, and ends in order.
//
//     minimal-host [--burst] PLUGIN FILE.wav
//
// PLUGIN is a .vst3 or .lv2 path or an LV2 URI; FILE.wav is 16-bit PCM or 32-bit float, any
// rate and channel count. --burst hands the whole file to the pusher at once (it paces it all
// the same). The extension is found where the client library looks for it (the environment
// variable VANTOR_HOST_EXTENSION first). Exit code 0 on success, 1 on a failure.

#include <vantor-host/VantorClient.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{
    struct Wav
    {
        std::vector<float> samples;   // interleaved
        int channels = 0;
        double sampleRate = 0;
    };

    // Enough of RIFF WAVE for the example: PCM 16-bit and IEEE float 32-bit.
    std::optional<Wav> readWav (const std::string& path, std::string& error)
    {
        std::ifstream in (path, std::ios::binary);
        std::vector<char> data ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        auto u16 = [&] (std::size_t at) { std::uint16_t v; std::memcpy (&v, data.data() + at, 2); return v; };
        auto u32 = [&] (std::size_t at) { std::uint32_t v; std::memcpy (&v, data.data() + at, 4); return v; };

        if (data.size() < 12 || std::memcmp (data.data(), "RIFF", 4) != 0 || std::memcmp (data.data() + 8, "WAVE", 4) != 0)
        {
            error = path + " is not a WAV file";
            return std::nullopt;
        }

        Wav wav;
        int format = 0, bits = 0;
        for (std::size_t at = 12; at + 8 <= data.size();)
        {
            const std::size_t size = u32 (at + 4), body = at + 8;
            if (body + size > data.size())
                break;

            if (std::memcmp (data.data() + at, "fmt ", 4) == 0 && size >= 16)
            {
                format = u16 (body);
                wav.channels = u16 (body + 2);
                wav.sampleRate = u32 (body + 4);
                bits = u16 (body + 14);
                if (format == 0xFFFE && size >= 26)
                    format = u16 (body + 24);   // the sub-format of WAVE_FORMAT_EXTENSIBLE
            }
            else if (std::memcmp (data.data() + at, "data", 4) == 0 && wav.channels > 0)
            {
                if (format == 3 && bits == 32)
                {
                    wav.samples.resize (size / 4);
                    std::memcpy (wav.samples.data(), data.data() + body, wav.samples.size() * 4);
                }
                else if (format == 1 && bits == 16)
                {
                    for (std::size_t i = 0; i + 1 < size; i += 2)
                        wav.samples.push_back ((float) (std::int16_t) u16 (body + i) / 32768.0f);
                }
                else
                {
                    error = path + ": only 16-bit PCM and 32-bit float WAV files are read";
                    return std::nullopt;
                }
                return wav;
            }
            at = body + size + (size & 1);
        }

        error = path + " has no audio data";
        return std::nullopt;
    }

    /** The extension's notifications; they run on the connection's thread. */
    struct Notifications : VantorHostClientXPC
    {
        std::mutex lock;
        std::condition_variable changed;
        std::optional<std::string> loadError;
        bool loadDone = false;

        void engineBooted() override { std::cout << "engine booted" << std::endl; }

        void loadCompletedWithName (std::optional<std::string> name, double w, double h, bool, double, double, double, double,
                                    std::optional<std::string> error) override
        {
            if (error)
                std::cout << "load failed: " << *error << std::endl;
            else
                std::cout << "loaded " << name.value_or ("(no name)") << ", editor " << w << " x " << h << std::endl;

            const std::lock_guard l (lock);
            loadError = error;
            loadDone = true;
            changed.notify_all();
        }

        void editorSizeChangedWithWidth (double w, double h) override { std::cout << "editor now " << w << " x " << h << std::endl; }
        void deviceListChanged() override { std::cout << "the device list changed" << std::endl; }
    };

    int fail (const std::string& what)
    {
        std::cerr << "minimal-host: " << what << std::endl;
        return 1;
    }
}

int main (int argc, char** argv)
{
    bool burst = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--burst")
            burst = true;
        else if (a == "-h" || a == "--help")
        {
            std::cout << "Usage: minimal-host [--burst] PLUGIN FILE.wav\n";
            return 0;
        }
        else
            args.push_back (a);
    }
    if (args.size() != 2)
        return fail ("usage: minimal-host [--burst] PLUGIN FILE.wav");

    std::string error;
    const auto wav = readWav (args[1], error);
    if (! wav)
        return fail (error);

    // Start the extension on a fresh private socket and connect to it.
    auto launched = VantorExtensionProcess::launch ({});
    if (launched.process == nullptr)
        return fail (launched.error);

    auto notifications = std::make_shared<Notifications>();
    VantorHostClient::Options options;
    options.onError = [] (const VantorConnectionError& e) { std::cerr << "request failed: " << e.description << std::endl; };
    auto connected = launched.process->connect (notifications, [] (const std::string& what) { std::cerr << "lost: " << what << std::endl; },
                                                options);
    if (connected.client == nullptr)
        return fail (connected.error);
    auto& client = *connected.client;

    // Blocking requests: each returns the reply's value or the error.
    if (auto r = client.boot(); ! r.ok())
        return fail ("boot: " + r.error);

    client.setMuted (false);   // the engine starts muted

    if (auto r = client.loadPlugin (args[0]); ! r.ok())
        return fail ("load: " + r.error);
    {
        std::unique_lock l (notifications->lock);
        if (! notifications->changed.wait_for (l, std::chrono::seconds (60), [&] { return notifications->loadDone; }))
            return fail ("no load notification within 60 s");
        if (notifications->loadError)
            return 1;
    }

    if (auto parameters = client.fetchParameters(); parameters.ok())
        for (const auto& p : *parameters.value)
            if (auto* name = p.find ("name"); name != nullptr && name->is (VantorValue::Kind::string))
                if (auto* text = p.find ("valueText"); text != nullptr && text->is (VantorValue::Kind::string))
                    std::cout << "parameter " << name->asString() << " = " << text->asString() << std::endl;

    const auto state = client.capturePluginState();
    if (state.ok() && state.value->has_value())
        std::cout << "state: " << (*state.value)->size() << " bytes" << std::endl;


    // The pusher converts the file's rate to the device's and keeps pace with it.
    VantorPacedPusher::Options pushOptions;
    pushOptions.onLoss = [] (const VantorPacedPusher::Loss& loss)
    {
        std::cout << "loss: the extension dropped " << loss.droppedFrames << " and padded " << loss.paddedFrames << " frames" << std::endl;
    };
    VantorPacedPusher pusher (client, pushOptions);

    const auto frames = (std::int64_t) (wav->samples.size() / (std::size_t) wav->channels);
    const std::int64_t step = burst ? frames : 4096;   // as a capture would hand it over
    for (std::int64_t at = 0; at < frames; at += step)
    {
        const auto n = std::min (step, frames - at);
        if (auto r = pusher.pushInterleaved (wav->samples.data() + at * wav->channels, wav->channels, n, wav->sampleRate); ! r.ok())
            return fail ("push: " + r.error);
    }
    if (auto r = pusher.finish(); ! r.ok())
        return fail ("push: " + r.error);

    const auto totals = pusher.totals();
    std::cout << "pushed " << pusher.framesPushed() << " frames at " << pusher.deviceSampleRate() << " Hz from " << frames
              << " at " << wav->sampleRate << " Hz; dropped " << totals.totalDropped << ", padded " << totals.totalPadded << std::endl;

    if (state.ok() && state.value->has_value())
        client.applyPluginState (**state.value);

    // In order: mute, unload, close the connection, end the process.
    client.setMuted (true);
    client.unloadPlugin();
    client.disconnect();
    const auto ended = launched.process->terminate();
    std::cout << "the extension " << (ended ? ended->describe() : std::string ("did not end")) << std::endl;
    return 0;
}
