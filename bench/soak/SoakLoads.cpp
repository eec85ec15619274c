/*
 * Works the extension in rounds: the playing effect's state is captured and put back, its gain is
 * checked, and after a pause the loaded plug-in is changed inside a window of recording positions.
 * The window opens before the change and closes with a margin after it, so that a disturbed
 * stretch can be told from one that should play on. A failure goes into the context's faults and
 * the rounds carry on. Each change holds changeLock from before its window opens until after it
 * has closed.
 */
#include "SoakLoads.h"

#include <algorithm>
#include <cmath>

namespace vantor::soak
{
    namespace
    {
        const char* const debianPlugin = "http://drobilla.net/plugins/mda/Delay";

        // Used for fault text. Entries that are not maps count in the leading number but are not
        // listed, and a map without a string name shows as "?".
        std::string describeParameters (const VantorValue::Array& list)
        {
            std::string text = std::to_string (list.size()) + " entries";
            for (const auto& entry : list)
                if (entry.is (VantorValue::Kind::map))
                {
                    const auto& m = entry.asMap();
                    const auto name = m.find ("name");
                    text += ", " + (name != m.end() && name->second.is (VantorValue::Kind::string) ? name->second.asString() : std::string ("?"))
                          + " = " + std::to_string (number (m, "value"));
                }
            return text;
        }
    }

    void SoakLoads::openWindow()
    {
        std::lock_guard<std::mutex> l (c.windows.lock);
        // The start lies windowMarginBefore frames behind the recorder. closeWindow reads it back
        // and then sets it to -1, so windows cannot nest.
        c.windows.openStart = c.recorder->position() - windowMarginBefore;
    }

    void SoakLoads::closeWindow (int change)
    {
        std::lock_guard<std::mutex> l (c.windows.lock);
        // The end lies ahead of the recorder: a margin of 0.25 s at 48000 Hz would put it 12000
        // frames past the present position.
        const auto end = c.recorder->position() + (std::int64_t) (windowMarginAfterSeconds * c.recorder->sampleRate());
        c.windows.closed.emplace_back (c.windows.openStart, end);
        c.windows.all.push_back ({ c.windows.openStart, end, change });
        c.windows.openStart = -1;
        ++c.windows.count;
    }

    bool SoakLoads::load (const std::string& path)
    {
        // Taken before the request, so that a notification which comes before the wait begins
        // still counts as new against this number.
        const int before = c.notifications->loadCount();
        if (! ok (c.client->loadPlugin (path), "load request", c.faults))
            return false;

        const auto error = c.notifications->waitForLoad (before, 60);
        if (! error.empty())
        {
            c.faults.add ("loading " + path + ": " + error);
            return false;
        }

        ++c.loadsDone;
        return true;
    }

    void SoakLoads::run()
    {
        auto& client = *c.client;
        auto& faults = c.faults;
        VantorValue::Bytes firstState;

        // The flag is read here and after the pause, not during a change, so a round that opens
        // its window also closes it.
        for (int round = 0; ! c.stopActivity.load(); ++round)
        {
            // The state of the playing effect, captured and applied again: no audible change,
            // and the same bytes every time (the effect writes equal settings equally).
            if (auto state = client.capturePluginState(); ok (state, "state capture", faults))
            {
                if (! state.value->has_value())
                    faults.add ("state capture gave no state");
                else
                {
                    // The first capture that is not empty is the reference for the whole run, so
                    // captures after a reload must match it too.
                    if (firstState.empty())
                        firstState = **state.value;
                    else if (**state.value != firstState)
                        faults.add ("the captured state changed");

                    if (auto applied = client.applyPluginState (**state.value); ok (applied, "state apply", faults))
                    {
                        if (! *applied.value)
                            faults.add ("state apply was refused");
                        ++c.stateApplies;
                    }
                }
            }

            // Its gain as loaded (the LV2 wrapper adds a Bypass; the order is the wrapper's).
            if (auto parameters = client.fetchParameters(); ok (parameters, "parameter fetch", faults))
            {
                const auto& list = *parameters.value;
                // Looks the gain up by name, whatever its index, and accepts a value within 1e-6
                // of 0.5.
                const bool expected = std::any_of (list.begin(), list.end(), [] (const VantorValue& entry)
                {
                    if (! entry.is (VantorValue::Kind::map))
                        return false;
                    const auto& m = entry.asMap();
                    const auto name = m.find ("name");
                    return name != m.end() && name->second.is (VantorValue::Kind::string) && name->second.asString() == "Gain"
                        && std::abs (number (m, "value") - 0.5) < 1e-6;
                });
                if (! expected)
                    faults.add ("the effect's parameters are not as loaded: " + describeParameters (list));
            }

            // Waits without changeLock, which leaves the connection changes room for their turn.
            c.pause (4.0);
            if (c.stopActivity.load())
                break;

            // Held to the end of the round, through the waits for load notifications, so that the
            // listener stays the same until they have come.
            std::lock_guard<std::mutex> turn (c.changeLock);
            openWindow();

            // Rounds 0, 1, 2, 3 give changes 0, 1, 2, 0. Each case ends by loading effectPath,
            // because the next round captures and checks that effect.
            switch (round % changeKinds)
            {
                case 0:   // unload, a spell of nothing, reload
                    ok (client.unloadPlugin(), "unload", faults);
                    c.pause (0.5);
                    load (c.effectPath);
                    break;

                case 1:   // a load over the playing effect replaces it
                    load (c.effectPath);
                    break;

                default:  // another plug-in for a while, unloaded, then ours again
                    // If this load fails, the unload and the reload still follow, so our effect is
                    // requested again either way.
                    if (load (debianPlugin))
                    {
                        ok (client.fetchParameters(), "parameter fetch", faults);
                        c.pause (1.5);
                    }
                    ok (client.unloadPlugin(), "unload", faults);
                    load (c.effectPath);
                    break;
            }

            // Must be the number the switch used: SoakReport indexes its arrays and row names with
            // it.
            closeWindow (round % changeKinds);
        }
    }
}
