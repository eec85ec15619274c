// Loads the one bundle named by VANTOR_COMPAT_BUNDLE into the engine on a private JACK dummy
// server, plays a sine pair (and a held note for plug-ins that take MIDI) through it, and
// prints one line: "COMPAT|<outcome>|<load ms>|<rms left>|<rms right>|<finite>|<error text>".
// The outcome is "loaded", "silent" (loaded, but nothing came out at its default settings in
// two seconds) or "failed". Run once per bundle by `./run compat`, so that a crash ends only
// this process.
#include "LoadingRig.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace vantor::test;

namespace
{
    /** Above -80 dBFS on either channel; the probe's sine pair is at about -13 dBFS. */
    bool audible (float left, float right) { return std::max (left, right) > 1.0e-4f; }
}

TEST (Compat, OneBundle)
{
    const char* bundle = std::getenv ("VANTOR_COMPAT_BUNDLE");
    ASSERT_NE (bundle, nullptr) << "set VANTOR_COMPAT_BUNDLE";

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    rig.probe->setSignal (0, { 0.0f, 0.3f, 220.0 });
    rig.probe->setSignal (1, { 0.0f, 0.3f, 330.0 });

    const auto start = std::chrono::steady_clock::now();
    const auto outcome = rig.load (juce::String::fromUTF8 (bundle));
    const auto loadMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();

    float left = 0.0f, right = 0.0f;
    bool finite = true;

    if (outcome.instance != nullptr)
    {
        if (outcome.instance->acceptsMidi())
            rig.sendMidi (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));

        const auto measure = [&] (double seconds)
        {
            const auto out = rig.settleAndRecord (seconds);

            for (const auto& ch : out)
                for (auto x : ch)
                    finite = finite && std::isfinite (x);

            left = rms (out[0]);
            right = rms (out[1]);
        };

        measure (0.5);

        // Delays and slow attacks start late: a longer look before calling it silent.
        if (! audible (left, right))
            measure (1.5);
    }

    const char* const result = outcome.instance == nullptr ? "failed" : audible (left, right) ? "loaded" : "silent";
    std::printf ("COMPAT|%s|%.1f|%.4f|%.4f|%s|%s\n", result, loadMs,
                 left, right, finite ? "yes" : "no", outcome.text.replace ("\n", " ").replace ("|", "/").toRawUTF8());
    std::fflush (stdout);

    rig.engine->unloadPlugin();
}
