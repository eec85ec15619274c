#pragma once

#include <juce_core/juce_core.h>

/** Looks at a plug-in's shared library before anything opens it.

    The dynamic loader maps an ELF file's segments as its headers describe them; when the file
    was cut short (an interrupted copy or download) the first touch of a missing page kills the
    process with SIGBUS inside dlopen. These checks read the headers with plain reads and compare
    every offset they name against the file's size, so a damaged binary becomes an error text.
    A file that is not ELF at all is left to the loader, which refuses it cleanly.
*/
namespace VantorBinaryCheck
{
    /** Empty when the file may be handed to dlopen, else
        "truncated or damaged binary: " followed by the path. Any thread. */
    juce::String checkBeforeLoading (const juce::File& binary);

    /** The shared library of a VST3 bundle as the VST3 format opens it on this platform: the
        bundle's Contents/<machine>-linux/<bundle name>.so. */
    juce::File vst3Binary (const juce::File& bundle);

    /** Why a VST3 bundle that scanned to nothing holds no plug-in (its binary missing, not
        loadable, or without a factory that lists one). */
    juce::String whyNoVst3Plugin (const juce::String& path);
}
