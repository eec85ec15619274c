#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

/** The installed plug-ins (LV2 and VST3), listed without an extension or an audio server.

    Everything that opens a plug-in's binary or reads its data runs in child processes (this
    program started again with a hidden first argument), so that a binary that is damaged,
    crashes or hangs while it loads costs only its own entry: the entry carries the error and
    the scan goes on in a new child with the next item.

    LV2: what lilv finds on LV2_PATH (or lilv's default folders), each plug-in's library then
    opened to confirm that it provides the plug-in. VST3: every *.vst3 bundle under the folders
    of VST3_PATH (colon-separated), or by default ~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3,
    each opened and instantiated to read its buses and whether it has an editor.
*/
namespace VantorCtl { class Output; }

namespace VantorCtlPlugins
{
    /** The hidden first argument that makes this program a scan child. */
    inline constexpr const char* childArgument = "__plugin-scan";

    /** The scan child's whole life: arguments are the program's own (argv[0], childArgument,
        kind, items...). Writes its findings to standard output, one JSON object per line. */
    int childMain (const std::vector<std::string>& arguments);

    struct Options
    {
        std::string executable;                       // this program, to start as the child
        std::chrono::milliseconds perItemTimeout { 60000 };
        const std::atomic<bool>* interrupt = nullptr; // stops the scan when set
        /** Called now and then with what is being scanned (item number, count, a word). */
        std::function<void (std::size_t, std::size_t, const std::string&)> progress;
    };

    struct Result
    {
        /** One object per plug-in: format, name, uri and library (LV2), path (the bundle), audioInputs, audioOutputs,
            midiInput, midiOutput, instrument, editors (list), vendor; and error when it
            cannot be used (then the fields that could not be read are null). */
        nlohmann::json plugins = nlohmann::json::array();
        bool interrupted = false;
    };

    Result scan (const Options&);

    /** The plug-ins as a table for people. */
    std::string table (const nlohmann::json& plugins);

    /** `vantorctl plugins`: scans and prints the list (a table, or one "plugins" reply in JSON).
        Exits 0 when the scan ran, whatever errors its entries carry; 130 when interrupted. */
    int command (VantorCtl::Output& out, double timeoutSeconds, const std::atomic<bool>& interrupt);

    /** The VST3 folders searched: VST3_PATH's, else the standard ones. */
    std::vector<std::string> vst3SearchPath();
}
