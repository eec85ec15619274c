/*
 * Takes the soak from an empty context to a playing stream, returning the text of the first step
 * that fails or an empty string. The recorder, the extension process and the client are stored in
 * the context as they come up, so after a failure the context still holds what was started. The
 * steps depend on their order: the client needs the process, the load needs a booted engine with
 * an output, and the patching needs the extension's JACK ports.
 */
#include "SoakSetUp.h"

#include "VantorDeviceInventory.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace vantor::soak
{
    std::string setUpSoak (SoakContext& c)
    {
        // The recorder comes first: the extension's JACK client is the one that is new.
        c.recorder = std::make_unique<SoakRecorder> (1 << 21);
        if (auto error = c.recorder->open(); ! error.empty())
            return error;

        // Taken before the launch, so the search further down can tell the extension's new JACK
        // client from one of the same name that was there already.
        const auto clientsBefore = c.recorder->clientsWithOutputs();

        VantorExtensionProcess::Options options;
        options.executable = VANTOR_EXTENSION_EXECUTABLE;
        options.logPath = c.logPath;
        auto launched = VantorExtensionProcess::launch (options);
        if (launched.process == nullptr)
            return "the extension did not start: " + launched.error;
        c.process = std::move (launched.process);

        // The callback keeps a reference to the context, which therefore has to outlive the
        // connection. Setting stopActivity ends loops such as the one in SoakRequests.
        auto connected = c.process->connect (c.notifications, [&c] (const std::string& what)
        {
            c.faults.add ("the connection was lost: " + what);
            c.stopActivity = true;
        });
        if (connected.client == nullptr)
            return "cannot connect: " + connected.error;
        c.client = std::move (connected.client);
        auto& client = *c.client;

        if (auto booted = client.boot(); ! booted.ok())
            return "boot failed: " + booted.error;

        auto inventoryMap = client.fetchDeviceInventory();
        const auto inventory = inventoryMap.ok() ? VantorDeviceInventory::fromMap (*inventoryMap.value) : std::nullopt;
        if (! inventory || inventory->outputDeviceNames.empty())
            return "no output device in the inventory";

        // Our JACK server's device; the only one on a machine with JACK and nothing else.
        const auto& names = inventory->outputDeviceNames;
        const auto device = std::find_if (names.begin(), names.end(), [] (const std::string& n) { return n.find ("JACK") != std::string::npos || n.find ("jack") != std::string::npos; });
        const auto deviceName = device != names.end() ? *device : names.front();
        // Two ways to fail: the request itself, or a good reply that carries an error text.
        if (auto selected = client.selectOutputDevice (deviceName); ! selected.ok() || selected.value->has_value())
            return "cannot select the output device " + deviceName + ": " + (selected.ok() ? **selected.value : selected.error);

        const std::int64_t pair = 1;
        if (! client.selectOutputPair (pair).ok())
            return "cannot select output pair " + std::to_string (pair);
        if (! client.setMasterGain (1.0f).ok() || ! client.setMuted (false).ok())
            return "cannot unmute";

        // Read before the request goes out, so a notification that arrives at once still counts as
        // a new load.
        const int before = c.notifications->loadCount();
        if (! client.loadPlugin (c.effectPath).ok())
            return "the load request failed";
        if (const auto error = c.notifications->waitForLoad (before, 60); ! error.empty())
            return "loading the test effect: " + error;

        std::string jackClient;
        // The client may appear some time after the load, so this looks up to 100 times with 100
        // ms between, about 10 s.
        for (int i = 0; i < 100 && jackClient.empty(); ++i)
        {
            for (const auto& name : c.recorder->clientsWithOutputs())
                if (name.rfind ("vantor-host", 0) == 0 && name != "vantor-host-scan"
                    && std::find (clientsBefore.begin(), clientsBefore.end(), name) == clientsBefore.end())
                    jackClient = name;

            if (jackClient.empty())
                std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
        if (jackClient.empty())
            return "the extension has no JACK client";

        // Pairs count from 0 and port names from 1: pair 1 is channels 2 and 3, hence out_3 and
        // out_4.
        const auto port = [&] (std::int64_t channel) { return jackClient + ":out_" + std::to_string (channel + 1); };
        if (auto error = c.recorder->connect (port (2 * pair), port (2 * pair + 1)); ! error.empty())
            return error;

        std::fprintf (stderr, "soak: extension pid %d, device \"%s\", pair %s, JACK client %s, %g Hz, %d-frame blocks\n",
                      (int) c.process->pid(), deviceName.c_str(), inventory->outputPairNames.size() > (size_t) pair
                          ? inventory->outputPairNames[(size_t) pair].c_str() : "?",
                      jackClient.c_str(), c.recorder->sampleRate(), c.recorder->blockSize());
        return {};
    }
}
