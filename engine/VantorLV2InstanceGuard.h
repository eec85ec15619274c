#pragma once

#include <juce_core/juce_core.h>

/** Stands between JUCE's LV2 host and every LV2 instance it makes, so that plug-ins which
    rely on the usual host lifecycle do not take the process down.

    JUCE 7.0.5's LV2 instance leaves audio and CV ports it does not map to a channel connected
    to nothing (a port in a second group, every CV port), and frees the instance it made at
    creation without ever activating it (prepareToPlay replaces it). Plug-ins that write to an
    unconnected port, or free in cleanup what activate allocated, crash. The guard
    - checks the binary's ELF headers and opens it itself first, keeping the loader's reason
      when that fails (takeLastFailure);
    - refuses to run another copy of a plug-in than the one whose path was loaded
      (expectLibrary);
    - gives every audio and CV port that would be left unconnected a buffer of its own:
      silence for inputs, a discard buffer for outputs;
    - activates and deactivates an instance that was never activated before freeing it;
    - reads the ranges of control ports declared relative to the sample rate in absolute
      units while a plug-in is created (setCreationSampleRate).

    It works by wrapping lilv_plugin_instantiate and lilv_port_get_range at link time
    (-Wl,--wrap, set by the engine's CMake target) and giving each instance a copy of its
    descriptor whose entries look the instance up. Instantiation and freeing run on the message thread; the per-block entries
    (connect_port, run) take no lock and allocate nothing.
*/
namespace VantorLV2InstanceGuard
{
    /** Why an instantiation failed. */
    struct Failure
    {
        juce::String text;
        /** True when the text says all there is to say; false when it explains a failure
            that JUCE reports in words of its own. */
        bool standsAlone = false;
    };

    /** Message thread. Why the last instantiation failed (empty text when it did not fail or
        the reason is unknown); reading clears it. */
    Failure takeLastFailure();

    /** Message thread. The next instantiation must run this library (the plug-in's path
        named it); an instance from any other file is refused. A default File expects
        nothing. Applies to one instantiation. */
    void expectLibrary (const juce::File& library);

    /** Message thread. While a plug-in is created at this sample rate (0: none), the ranges of
        its control ports declared as multiples of the sample rate read in absolute units
        (JUCE 7.0.5 would take 0.1 for 0.1 Hz where 4800 Hz is meant at 48 kHz). */
    void setCreationSampleRate (double rate);

    /** Any thread. The number of instances the guard holds now (for tests). */
    int numGuardedInstances() noexcept;
}
