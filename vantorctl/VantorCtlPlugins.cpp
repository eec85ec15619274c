/*
 * Lists the installed LV2 and VST3 plug-ins by examining them in child processes, so that a
 * library which crashes or hangs costs one entry and not the whole command. command sets the
 * options and prints the result; scan runs the VST3 bundles on a second thread beside LV2, and
 * both go through runChildren, which starts the program again so that childMain can answer in JSON
 * lines. LV2 takes two passes: the plug-ins' data first, then each library, whose URIs are
 * compared with that data. The merged, sorted list goes to table.
 */
#include "VantorCtlPlugins.h"

#include "VantorBinaryCheck.h"
#include "VantorCtlSession.h"
#include "VantorSpawn.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/ui/ui.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>


namespace VantorCtlPlugins
{
namespace
{
    using json = nlohmann::json;
    namespace fs = std::filesystem;

    // Without indentation the text has no raw line breaks, which the one-line-per-answer protocol
    // depends on. Bytes that are not valid UTF-8, as a plug-in's name may hold, are replaced; the
    // default would throw.
    std::string dump (const json& j) { return j.dump (-1, ' ', false, json::error_handler_t::replace); }

    // The shape of every failure in this protocol: the parent recognises one by its "error" key.
    json failed (const std::string& why) { return json { { "error", why } }; }

    //==============================================================================
    // The child's side. Each item's answer is one line; a "start" line before it tells the
    // parent which item a crash or a hang belongs to.

    std::string editorName (const std::string& uiClass)
    {
        static const std::map<std::string, std::string> names {
            { LV2_UI__X11UI, "X11" }, { LV2_UI__GtkUI, "GTK2" }, { LV2_UI__Gtk3UI, "GTK3" },
            { LV2_UI_PREFIX "Gtk4UI", "GTK4" }, { LV2_UI__Qt4UI, "Qt4" }, { LV2_UI__Qt5UI, "Qt5" },
            { LV2_UI_PREFIX "Qt6UI", "Qt6" }, { LV2_UI__CocoaUI, "Cocoa" }, { LV2_UI__WindowsUI, "Windows" },
            { LV2_UI_PREFIX "external", "external" },
            { "http://kxstudio.sf.net/ns/lv2ext/external-ui#Widget", "external" },
        };

        if (const auto i = names.find (uiClass); i != names.end())
            return i->second;

        // An unknown class is shown by its last part: one ending in "ui#FooUI" becomes "FooUI".
        const auto cut = uiClass.find_last_of ("#/");
        return cut == std::string::npos ? uiClass : uiClass.substr (cut + 1);
    }

    // Empty for a missing node and for a URI that is not a file. The path belongs to the caller of
    // lilv and has to go back through lilv_free.
    std::string pathOfFileUri (const LilvNode* node)
    {
        if (node == nullptr)
            return {};

        char* path = lilv_file_uri_parse (lilv_node_as_uri (node), nullptr);
        std::string result = path != nullptr ? path : "";
        lilv_free (path);
        return result;
    }

    /** Every plug-in lilv finds, from its data alone (no binary is opened). */
    json describeLv2Plugins()
    {
        LilvWorld* world = lilv_world_new();
        lilv_world_load_all (world);

        auto uri = [world] (const char* text) { return lilv_new_uri (world, text); };
        LilvNode* audio = uri (LV2_CORE__AudioPort);
        LilvNode* input = uri (LV2_CORE__InputPort);
        LilvNode* output = uri (LV2_CORE__OutputPort);
        LilvNode* atomPort = uri (LV2_ATOM__AtomPort);
        LilvNode* eventPort = uri ("http://lv2plug.in/ns/ext/event#EventPort");
        LilvNode* midiEvent = uri (LV2_MIDI__MidiEvent);
        LilvNode* rdfType = uri ("http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
        LilvNode* instrumentClass = uri (LV2_CORE__InstrumentPlugin);

        json list = json::array();
        const LilvPlugins* plugins = lilv_world_get_all_plugins (world);

        LILV_FOREACH (plugins, i, plugins)
        {
            const LilvPlugin* plugin = lilv_plugins_get (plugins, i);
            // The plug-in's URI node is only borrowed and must not be freed, unlike the name and
            // author nodes below, which are ours.
            const std::string pluginUri = lilv_node_as_uri (lilv_plugin_get_uri (plugin));

            LilvNode* nameNode = lilv_plugin_get_name (plugin);
            // A plug-in without a name is listed under its URI.
            const std::string name = nameNode != nullptr ? lilv_node_as_string (nameNode) : pluginUri;
            lilv_node_free (nameNode);

            LilvNode* authorNode = lilv_plugin_get_author_name (plugin);
            const json vendor = authorNode != nullptr ? json (lilv_node_as_string (authorNode)) : json (nullptr);
            lilv_node_free (authorNode);

            bool midiIn = false, midiOut = false;
            for (uint32_t p = 0; p < lilv_plugin_get_num_ports (plugin); ++p)
            {
                // A port counts for MIDI only if it is an atom or older event port and also
                // supports MIDI events, so an atom port used for other messages is passed over.
                const LilvPort* port = lilv_plugin_get_port_by_index (plugin, p);
                if (! (lilv_port_is_a (plugin, port, atomPort) || lilv_port_is_a (plugin, port, eventPort))
                    || ! lilv_port_supports_event (plugin, port, midiEvent))
                    continue;

                midiIn = midiIn || lilv_port_is_a (plugin, port, input);
                midiOut = midiOut || lilv_port_is_a (plugin, port, output);
            }

            // Left empty, this says the plug-in has no editor; the VST3 side uses null when that
            // is unknown. table shows "none" for the one and "?" for the other.
            json editors = json::array();
            if (LilvUIs* uis = lilv_plugin_get_uis (plugin))
            {
                LILV_FOREACH (uis, u, uis)
                {
                    const LilvNodes* classes = lilv_ui_get_classes (lilv_uis_get (uis, u));
                    LILV_FOREACH (nodes, c, classes)
                    {
                        const auto type = editorName (lilv_node_as_uri (lilv_nodes_get (classes, c)));
                        // Several UIs may share a class, so two X11 editors give a single "X11".
                        if (std::find (editors.begin(), editors.end(), type) == editors.end())
                            editors.push_back (type);
                    }
                }
                lilv_uis_free (uis);
            }

            // From the plug-in's own types: lilv knows the class only when the LV2 core data
            // is on the search path as well.
            LilvNodes* types = lilv_plugin_get_value (plugin, rdfType);
            const bool instrument = types != nullptr && lilv_nodes_contains (types, instrumentClass);
            lilv_nodes_free (types);

            json entry {
                { "format", "LV2" }, { "name", name }, { "uri", pluginUri },
                { "path", pathOfFileUri (lilv_plugin_get_bundle_uri (plugin)) },
                { "library", pathOfFileUri (lilv_plugin_get_library_uri (plugin)) },
                { "vendor", vendor },
                { "audioInputs", lilv_plugin_get_num_ports_of_class (plugin, audio, input, nullptr) },
                { "audioOutputs", lilv_plugin_get_num_ports_of_class (plugin, audio, output, nullptr) },
                { "midiInput", midiIn }, { "midiOutput", midiOut }, { "instrument", instrument },
                { "editors", editors },
            };

            // An entry that already has an error here is left alone by scan when it compares the
            // binaries' answers.
            if (entry["library"].get<std::string>().empty())
                entry["error"] = "its data names no binary (lv2:binary)";

            list.push_back (std::move (entry));
        }

        for (auto* node : { audio, input, output, atomPort, eventPort, midiEvent, rdfType, instrumentClass })
            lilv_node_free (node);
        // The world is left to the process's end: some plug-in data cannot be freed twice
        // safely, and the child ends right after.
        return json { { "plugins", list } };
    }

    /** Opens an LV2 library the way a host does and lists the plug-in URIs it provides. */
    json openLv2Library (const std::string& item)
    {
        // An item is the library and its bundle folder joined by a tab. Without a tab, the whole
        // item is the library and the bundle stays empty.
        const auto tab = item.find ('\t');
        const auto library = item.substr (0, tab);
        const auto bundle = tab == std::string::npos ? std::string() : item.substr (tab + 1);
        const juce::File file (library);

        if (! file.existsAsFile())
            return failed ("its binary is missing: " + library);

        // Checked before dlopen, because a damaged file can take down the process during loading,
        // and the user would then see a crash instead of the reason.
        if (const auto damage = VantorBinaryCheck::checkBeforeLoading (file); damage.isNotEmpty())
            return failed (damage.toStdString());

        // RTLD_NOW makes a missing symbol fail here, with a message, and not later in the middle
        // of a call. RTLD_LOCAL keeps one library's symbols from satisfying those of the next one
        // opened by the same child.
        void* handle = dlopen (library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            const char* why = dlerror();
            return failed ("its binary could not be opened: " + std::string (why != nullptr ? why : library));
        }

        // Never closed: some libraries do not survive being unloaded, and the child ends soon.
        json uris = json::array();
        if (auto* entry = reinterpret_cast<LV2_Descriptor_Function> (dlsym (handle, "lv2_descriptor")))
        {
            // The list ends at the first null descriptor. The limit stops a library that never
            // returns one.
            for (uint32_t i = 0; i < 100000; ++i)
            {
                const auto* descriptor = entry (i);
                if (descriptor == nullptr)
                    break;
                if (descriptor->URI != nullptr)
                    uris.push_back (descriptor->URI);
            }
        }
        else if (auto* libEntry = reinterpret_cast<LV2_Lib_Descriptor_Function> (dlsym (handle, "lv2_lib_descriptor")))
        {
            // A feature list ends with a null entry, so this one is empty but still valid to walk.
            const LV2_Feature* noFeatures[] = { nullptr };
            // LV2 wants the bundle path to end in a slash: "/p/a.lv2" becomes "/p/a.lv2/". An
            // empty path stays empty, since a lone slash would mean the root folder.
            const auto bundlePath = bundle.empty() || bundle.back() == '/' ? bundle : bundle + "/";
            // If the library gives nothing back, the answer is an empty list, and scan then
            // reports each of its plug-ins as not provided by the binary.
            if (const auto* lib = libEntry (bundlePath.c_str(), noFeatures))
            {
                for (uint32_t i = 0; i < 100000; ++i)
                {
                    const auto* descriptor = lib->get_plugin (lib->handle, i);
                    if (descriptor == nullptr)
                        break;
                    if (descriptor->URI != nullptr)
                        uris.push_back (descriptor->URI);
                }
            }
        }
        else
        {
            return failed ("its binary exports neither lv2_descriptor nor lv2_lib_descriptor: " + library);
        }

        return json { { "uris", uris } };
    }

    /** A VST3 bundle: each plug-in its factory lists, instantiated to read its buses and
        whether it has an editor. Message thread. */
    json describeVst3Bundle (const std::string& path)
    {
        const juce::File bundle (path);
        if (! bundle.isDirectory())
            return failed ("not a bundle directory (a VST3 plug-in is a folder named *.vst3)");

        const auto binary = VantorBinaryCheck::vst3Binary (bundle);
        if (! binary.existsAsFile())
            return failed ("its binary is missing: " + binary.getFullPathName().toStdString());

        if (const auto damage = VantorBinaryCheck::checkBeforeLoading (binary); damage.isNotEmpty())
            return failed (damage.toStdString());

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, path);

        if (found.isEmpty())
            return failed (VantorBinaryCheck::whyNoVst3Plugin (path).toStdString());

        json list = json::array();
        for (const auto* description : found)
        {
            // Starts with what the description says and null for what it cannot tell. The instance
            // below overwrites these values; if it cannot be created, the nulls stay and mean
            // unknown.
            json entry {
                { "format", "VST3" }, { "name", description->name.toStdString() }, { "path", path },
                { "vendor", description->manufacturerName.toStdString() },
                { "audioInputs", description->numInputChannels }, { "audioOutputs", description->numOutputChannels },
                { "midiInput", nullptr }, { "midiOutput", nullptr }, { "instrument", description->isInstrument },
                { "editors", nullptr },
            };

            juce::String error;
            // The rate and block size are there only because creating an instance asks for them;
            // no audio is processed. The instance is destroyed at the end of this branch, before
            // the next one is made.
            if (auto instance = format.createInstanceFromDescription (*description, 48000.0, 512, error))
            {
                entry["audioInputs"] = instance->getTotalNumInputChannels();
                entry["audioOutputs"] = instance->getTotalNumOutputChannels();
                entry["midiInput"] = instance->acceptsMidi();
                entry["midiOutput"] = instance->producesMidi();
                entry["editors"] = instance->hasEditor() ? json::array ({ "VST3" }) : json::array();
            }
            else
            {
                entry["error"] = "it could not be instantiated: " + (error.isEmpty() ? juce::String ("no reason given") : error).toStdString();
            }

            list.push_back (std::move (entry));
        }

        return json { { "plugins", list } };
    }
}

// Expects the arguments that Child passes: the executable, childArgument, the kind of scan, then
// one argument per item. Too few give exit code 2. It answers the items in order and ends the
// process itself.
int childMain (const std::vector<std::string>& arguments)
{
    if (arguments.size() < 3)
        return 2;

    // What plug-ins print must not mix with the answers: standard output becomes standard
    // error, and the answers go to the original standard output alone.
    const int answerFd = dup (STDOUT_FILENO);
    // The copy in the line above has to come first, as this call replaces the original standard
    // output.
    dup2 (STDERR_FILENO, STDOUT_FILENO);
    FILE* answers = fdopen (answerFd, "w");
    if (answers == nullptr)
        return 1;

    const auto& kind = arguments[2];
    // Only the VST3 scan needs JUCE's message thread, which this sets up on the current thread. It
    // has to exist before the first bundle is opened.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    if (kind == "vst3")
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();

    for (std::size_t i = 3; i < arguments.size(); ++i)
    {
        // Counts from this child's own first item. The parent adds the position at which it
        // started the child.
        const auto index = i - 3;
        std::fprintf (answers, "%s\n", dump (json { { "start", index } }).c_str());
        // The line has to leave the buffer before the item is opened. If it were still there
        // during a crash, the parent would blame the wrong item.
        std::fflush (answers);

        json result;
        if (kind == "lv2")
            result = describeLv2Plugins();
        else if (kind == "lv2-binary")
            result = openLv2Library (arguments[i]);
        else if (kind == "vst3")
            result = describeVst3Bundle (arguments[i]);
        else
            result = failed ("unknown kind of scan: " + kind);

        std::fprintf (answers, "%s\n", dump (json { { "done", index }, { "result", result } }).c_str());
        std::fflush (answers);
    }

    // Plug-in libraries stay loaded; their teardown at exit is not ours to risk.
    std::fflush (nullptr);
    // Skips exit handlers and static destructors, and does not flush stdio either, hence the call
    // just above.
    _exit (0);
}

//==============================================================================
// The parent's side.
namespace
{
    // given separates an item that has no answer yet from one whose answer happens to be empty.
    struct Answer
    {
        bool given = false;
        json result;
    };

    // Trailing blanks and line breaks are ignored: "one\ntwo\n" gives "two", and text made only of
    // blanks gives nothing.
    std::string lastLine (const std::string& text)
    {
        auto end = text.find_last_not_of (" \t\r\n");
        if (end == std::string::npos)
            return {};
        auto begin = text.find_last_of ('\n', end);
        auto line = text.substr (begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
        // Keeps an error message readable: a longer line is cut to 200 bytes plus the dots.
        if (line.size() > 200)
            line = line.substr (0, 200) + "...";
        return line;
    }

    /** One scan child, reading its answers and what it says on standard error. */
    class Child
    {
    public:
        // Starts a child for the items from first onwards, so the child's item 0 is items[first].
        // On failure error says why, pid stays negative, which started() reports, and both pipes
        // are closed again.
        Child (const std::string& executable, const std::string& kind, const std::vector<std::string>& items,
               std::size_t first, std::string& error)
        {
            int out[2], err[2];
            // Two scans start children at the same time from two threads. Without close-on-exec,
            // one child could inherit the other's write end and keep that pipe from ever reporting
            // its end.
            if (pipe2 (out, O_CLOEXEC) != 0)
            {
                error = std::strerror (errno);
                return;
            }
            if (pipe2 (err, O_CLOEXEC) != 0)
            {
                error = std::strerror (errno);
                close (out[0]);
                close (out[1]);
                return;
            }

            VantorSpawn spawn;
            spawn.arguments = { executable, childArgument, kind };
            spawn.arguments.insert (spawn.arguments.end(), items.begin() + (std::ptrdiff_t) first, items.end());
            spawn.standardInput = VantorSpawn::nowhere;
            spawn.standardOutput = out[1];
            spawn.standardError = err[1];
            // A group of its own: Ctrl-C on the terminal is ours to handle (the child is ended
            // with the scan).
            spawn.ownProcessGroup = true;
            const auto started = spawn.start();
            // The parent's copies of the write ends must go, or read would never see the end of
            // the output after the child is gone.
            close (out[1]);
            close (err[1]);

            if (started.pid < 0)
            {
                error = started.error;
                pid = -1;
                close (out[0]);
                close (err[0]);
                return;
            }

            pid = started.pid;
            outFd = out[0];
            errFd = err[0];
        }

        // Makes sure that no child outlives its object: one that has not been waited for is killed
        // and then reaped, so it does not stay behind as a zombie.
        ~Child()
        {
            if (pid > 0 && ! status.has_value())
            {
                ::kill (pid, SIGKILL);
                reap();
            }
            if (outFd >= 0) close (outFd);
            if (errFd >= 0) close (errFd);
        }

        bool started() const noexcept { return pid > 0; }

        /** Waits up to timeoutMs for output; complete answer lines go to lines. False once the
            answers have ended (the child closed them or is gone). */
        bool read (int timeoutMs, std::vector<std::string>& lines)
        {
            if (outFd < 0)
                return false;

            // The error pipe is second so that it can be left out of the count once it has closed.
            pollfd fds[2] { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 } };
            const int n = poll (fds, errFd >= 0 ? 2 : 1, timeoutMs);
            // A timeout and a poll broken off by a signal both count as nothing new, which hands
            // control back to the caller to check its deadline and the interrupt.
            if (n <= 0)
                return true;

            char buffer[8192];
            // Standard error is emptied along with the answers, or a talkative plug-in could fill
            // the pipe and block. A hang-up has to be read as well, since only a read of 0 bytes
            // confirms the end.
            if (errFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                const auto got = ::read (errFd, buffer, sizeof buffer);
                if (got > 0)
                {
                    said.append (buffer, (size_t) got);
                    // Only the tail matters for lastWords: at 70000 bytes the first 53616 are
                    // dropped and 16384 remain.
                    if (said.size() > 65536)
                        said.erase (0, said.size() - 16384);
                }
                else if (got == 0)
                {
                    // The end of standard error does not end the child's answers, so only this
                    // pipe is retired.
                    close (errFd);
                    errFd = -1;
                }
            }

            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                const auto got = ::read (outFd, buffer, sizeof buffer);
                if (got <= 0)
                {
                    close (outFd);
                    outFd = -1;
                    return false;
                }

                // A read can stop in the middle of a line. Complete lines are handed over and the
                // rest waits in pending for the next read.
                pending.append (buffer, (size_t) got);
                for (auto nl = pending.find ('\n'); nl != std::string::npos; nl = pending.find ('\n'))
                {
                    lines.push_back (pending.substr (0, nl));
                    pending.erase (0, nl + 1);
                }
            }

            return true;
        }

        // Sends nothing once the child has been reaped, because the system may have given its
        // process id to another process by then.
        void signal (int number) { if (pid > 0 && ! status.has_value()) ::kill (pid, number); }

        /** Waits for the child's end; how it ended, in words, when it was not a clean exit. */
        std::string reap()
        {
            if (pid <= 0)
                return {};

            // A child can be waited for only once, so the status is kept. A second call gives the
            // same words without waiting again.
            if (! status.has_value())
            {
                int s = 0;
                // A signal, such as Ctrl-C in the parent, can break off the wait before the child
                // has ended; then it is simply repeated.
                while (waitpid (pid, &s, 0) < 0 && errno == EINTR) {}
                status = s;
            }

            std::string how;
            // A child ended by SIGSEGV gives "crashed (Segmentation fault)", exit code 2 gives
            // "ended with exit code 2", and a clean exit gives an empty text.
            if (WIFSIGNALED (*status))
                how = std::string ("crashed (") + strsignal (WTERMSIG (*status)) + ")";
            else if (WIFEXITED (*status) && WEXITSTATUS (*status) != 0)
                how = "ended with exit code " + std::to_string (WEXITSTATUS (*status));
            return how;
        }

        /** The last line the child wrote on standard error. */
        std::string lastWords() const { return lastLine (said); }

    private:
        // Negative until a child has been started.
        pid_t pid = -1;
        int outFd = -1, errFd = -1;
        // Empty until reap has collected the child; the destructor and signal use it to tell
        // whether the process id is still ours.
        std::optional<int> status;
        // pending holds an answer line that is not complete yet, said the recent part of standard
        // error.
        std::string pending, said;
    };

    /** Runs children of one kind over items until each has an answer; an item during which a
        child crashed or hung gets that as its error, and a new child takes the rest. */
    std::vector<Answer> runChildren (const Options& options, const std::string& kind, const std::vector<std::string>& items,
                                     const std::string& what, bool& interrupted,
                                     std::chrono::milliseconds itemTimeout = std::chrono::milliseconds (0))
    {
        // Zero, the default, stands for the limit in the options.
        if (itemTimeout.count() <= 0)
            itemTimeout = options.perItemTimeout;

        // One answer per item, in the same order, so callers can use an item's index for both
        // lists.
        std::vector<Answer> answers (items.size());
        // The first item for the next child. Each round that goes on moves it past at least one
        // item, so a library that crashes every time cannot keep the loop running.
        std::size_t next = 0;
        const auto interruptRequested = [&options] { return options.interrupt != nullptr && options.interrupt->load(); };

        while (next < items.size() && ! interrupted)
        {
            std::string error;
            Child child (options.executable, kind, items, next, error);
            if (! child.started())
            {
                // Nothing suggests that another attempt would do better, so all the remaining
                // items get this error at once.
                for (auto i = next; i < items.size(); ++i)
                    answers[i] = { true, failed ("the scan could not start: " + error) };
                break;
            }

            // The item that the child has started and not finished, empty in between.
            std::optional<std::size_t> current;
            // A child's own start (a large program on a busy machine) is not an item's time.
            auto deadline = std::chrono::steady_clock::now() + std::max (itemTimeout, std::chrono::milliseconds (60000));
            bool hung = false;
            std::vector<std::string> lines;

            // Returns after 100 ms at the latest, so the checks at the end of the loop run even
            // while the child is silent.
            while (child.read (100, lines))
            {
                for (const auto& line : lines)
                {
                    // With exceptions off, a line that is not JSON gives a discarded value, which
                    // is no object and is passed over below.
                    const auto message = json::parse (line, nullptr, false);
                    if (! message.is_object())
                        continue;

                    if (message.contains ("start") && message["start"].is_number_unsigned())
                    {
                        // The child counts from its own first item: with next at 5, its item 2 is
                        // item 7 here.
                        current = next + message["start"].get<std::size_t>();
                        // Each item gets the full time, however long the ones before it took.
                        deadline = std::chrono::steady_clock::now() + itemTimeout;
                        if (options.progress && *current < items.size())
                            options.progress (*current, items.size(), what);
                    }
                    else if (message.contains ("done") && message["done"].is_number_unsigned())
                    {
                        const auto index = next + message["done"].get<std::size_t>();
                        if (index < items.size())
                            answers[index] = { true, message.value ("result", json::object()) };
                        // Cleared so that a crash after this answer is not blamed on an item that
                        // is already finished.
                        current.reset();
                    }
                }
                lines.clear();

                // Done once every item has its answer, even while something the child started
                // still holds its output open.
                if (std::all_of (answers.begin() + (std::ptrdiff_t) next, answers.end(), [] (const Answer& a) { return a.given; }))
                    break;

                if (interruptRequested())
                {
                    interrupted = true;
                    break;
                }

                if (std::chrono::steady_clock::now() > deadline)
                {
                    hung = true;
                    break;
                }
            }

            // A child that was given up on may never end by itself, and reap waits without a
            // limit.
            if (interrupted || hung)
                child.signal (SIGKILL);

            const auto how = child.reap();
            if (interrupted)
                break;

            // Where the child stopped: the item it had started, else the first unanswered one
            // (a child that died between items, or before its first).
            auto stoppedAt = current;
            if (! stoppedAt.has_value())
                for (auto i = next; i < items.size() && ! stoppedAt.has_value(); ++i)
                    if (! answers[i].given)
                        stoppedAt = i;

            // Every item has its answer, so how the child ended no longer matters.
            if (! stoppedAt.has_value())
                break;

            std::string why;
            if (hung)
            {
                char seconds[32];
                // Prints without needless zeros: 1500 ms gives "1.5" and 30000 ms gives "30".
                std::snprintf (seconds, sizeof seconds, "%g", (double) itemTimeout.count() / 1000.0);
                why = "no answer within " + std::string (seconds) + " s while it was opened (hung)";
            }
            else
            {
                why = "the scan " + (how.empty() ? std::string ("ended without an answer") : how) + " while it was opened";
            }
            if (const auto words = child.lastWords(); ! words.empty() && ! hung)
                why += "; its last words: " + words;

            // With five items and a crash in item 2, items 0 and 1 keep their answers, item 2 gets
            // this error and the next child starts at item 3.
            answers[*stoppedAt] = { true, failed (why) };
            next = *stoppedAt + 1;
        }

        return answers;
    }

    /** The *.vst3 bundles (and stray files so named) under the folders, each once. */
    std::vector<std::string> findVst3Bundles (const std::vector<std::string>& folders)
    {
        std::vector<std::string> found;
        std::set<std::string> seen;

        // Links are resolved only to recognise a bundle that was already found by another way. The
        // list keeps the path by which it was found first.
        auto add = [&] (const fs::path& p)
        {
            std::error_code ec;
            const auto canonical = fs::weakly_canonical (p, ec);
            if (seen.insert (ec ? p.string() : canonical.string()).second)
                found.push_back (p.lexically_normal().string());
        };

        for (const auto& folder : folders)
        {
            std::error_code ec;
            // Folders that do not exist are passed over without a word, as the default search path
            // names some that many systems lack.
            if (folder.empty() || ! fs::is_directory (folder, ec))
                continue;

            // A search path entry may itself be a bundle; it is then taken as one and not
            // searched.
            if (fs::path (folder).extension() == ".vst3")
            {
                add (folder);
                continue;
            }

            // Folders that may not be read are skipped. Other errors land in ec and end the walk
            // of this folder without throwing, keeping what was found so far.
            fs::recursive_directory_iterator it (folder, fs::directory_options::follow_directory_symlink
                                                         | fs::directory_options::skip_permission_denied, ec);
            for (; ! ec && it != fs::recursive_directory_iterator(); it.increment (ec))
            {
                if (it->path().extension() == ".vst3")
                {
                    add (it->path());
                    // A bundle is not searched inside, since what it contains belongs to it.
                    if (it->is_directory (ec))
                        it.disable_recursion_pending();
                }
                else if (it.depth() >= 8) // a link that loops
                {
                    // Entries directly in the folder have depth 0, so those at depth 8 are still
                    // looked at but no longer entered.
                    it.disable_recursion_pending();
                }
            }
        }

        // Directory order is arbitrary; sorting makes the order of the scan and its progress the
        // same each time.
        std::sort (found.begin(), found.end());
        return found;
    }

    // "/x/Foo.vst3" gives "Foo", which names a bundle that could not tell its plug-ins' names.
    std::string bundleName (const std::string& path)
    {
        return fs::path (path).stem().string();
    }
}

// VST3_PATH replaces the default folders and does not add to them. Its parts are split at colons
// and empty ones dropped, so "/a::/b" gives two folders. Unset or empty, it leaves the user's own
// folder followed by the system's.
std::vector<std::string> vst3SearchPath()
{
    std::vector<std::string> folders;
    if (const char* list = std::getenv ("VST3_PATH"); list != nullptr && *list != 0)
    {
        std::stringstream in (list);
        for (std::string folder; std::getline (in, folder, ':');)
            if (! folder.empty())
                folders.push_back (folder);
        return folders;
    }

    if (const char* home = std::getenv ("HOME"); home != nullptr && *home != 0)
        folders.push_back (std::string (home) + "/.vst3");
    folders.push_back ("/usr/lib/vst3");
    folders.push_back ("/usr/local/lib/vst3");
    return folders;
}

Result scan (const Options& options)
{
    Result result;
    auto& plugins = result.plugins;

    // VST3 (one item per bundle) beside LV2: most of a short scan is starting the children.
    struct Vst3Scan
    {
        std::vector<std::string> bundles;
        std::vector<Answer> answers;
        // A flag of its own, as the LV2 side sets the one in result from another thread.
        bool interrupted = false;
    };
    // Runs on a second thread with a reference to options, which must stay valid until it is done.
    // The progress callback can therefore be called from two threads.
    auto vst3 = std::async (std::launch::async, [&options]
    {
        Vst3Scan s;
        s.bundles = findVst3Bundles (vst3SearchPath());
        s.answers = runChildren (options, "vst3", s.bundles, "VST3 bundles", s.interrupted);
        return s;
    });

    // LV2: the data first, then each library opened once for all its plug-ins.
    // Reading the data of every LV2 plug-in is one item, not one binary's load: it gets as long
    // as reading hundreds of files may take on a busy machine.
    const auto lv2 = runChildren (options, "lv2", { "all" }, "LV2 data", result.interrupted,
                                  std::max (options.perItemTimeout, std::chrono::milliseconds (600000)));
    if (result.interrupted)
    {
        // The other scan polls the same interrupt and stops by itself. It is waited for because it
        // still uses options.
        vst3.wait();
        return result;
    }

    // The LV2 data was a single item, so there is exactly one answer. If reading failed, one row
    // with the error takes the place of all LV2 plug-ins.
    if (lv2[0].result.contains ("error"))
    {
        plugins.push_back ({ { "format", "LV2" }, { "name", "(LV2 plug-ins)" }, { "uri", nullptr }, { "path", nullptr },
                             { "error", "reading the LV2 data failed: " + lv2[0].result["error"].get<std::string>() } });
    }
    else
    {
        auto found = lv2[0].result.value ("plugins", json::array());
        std::vector<std::string> libraries;
        // Maps a library to its position in libraries, which is also its position in opened.
        std::map<std::string, std::size_t> libraryIndex;
        for (const auto& p : found)
        {
            const auto library = p.value ("library", std::string());
            // emplace succeeds only the first time a library is seen, so one that holds three
            // plug-ins is opened once. The bundle sent along is that of the first of them.
            if (! library.empty() && libraryIndex.emplace (library, libraries.size()).second)
                libraries.push_back (library + "\t" + p.value ("path", std::string()));
        }

        const auto opened = runChildren (options, "lv2-binary", libraries, "LV2 binaries", result.interrupted);
        if (result.interrupted)
        {
            vst3.wait();
            return result;
        }

        for (auto& p : found)
        {
            const auto library = p.value ("library", std::string());
            // Plug-ins whose data was already at fault keep their first error.
            if (! p.contains ("error") && libraryIndex.count (library) > 0)
            {
                // A library that could not be opened passes its error on to all its plug-ins.
                // Otherwise each URI from the data must be among those the binary listed: if the
                // data names A and B and the binary lists only A, B gets the error.
                const auto& answer = opened[libraryIndex[library]].result;
                if (answer.contains ("error"))
                    p["error"] = answer["error"];
                else if (const auto uris = answer.value ("uris", json::array());
                         std::find (uris.begin(), uris.end(), p["uri"]) == uris.end())
                    p["error"] = "its binary does not provide it: " + library;
            }
            plugins.push_back (std::move (p));
        }
    }

    // Waits for the VST3 thread if it is still running.
    const auto scannedVst3 = vst3.get();
    const auto& bundles = scannedVst3.bundles;
    const auto& scanned = scannedVst3.answers;
    if (scannedVst3.interrupted)
    {
        result.interrupted = true;
        return result;
    }

    for (std::size_t i = 0; i < bundles.size(); ++i)
    {
        const auto& answer = scanned[i].result;
        // The bundle failed as a whole, so it gets one row under its file name. The nulls mean
        // unknown and show as "?" in the table.
        if (answer.contains ("error") || ! answer.contains ("plugins"))
        {
            plugins.push_back ({ { "format", "VST3" }, { "name", bundleName (bundles[i]) }, { "path", bundles[i] },
                                 { "vendor", nullptr }, { "audioInputs", nullptr }, { "audioOutputs", nullptr },
                                 { "midiInput", nullptr }, { "midiOutput", nullptr }, { "instrument", nullptr },
                                 { "editors", nullptr }, { "error", answer.value ("error", std::string ("no answer")) } });
            continue;
        }

        // One bundle can hold several plug-ins, and each becomes a row of its own.
        for (const auto& p : answer["plugins"])
            plugins.push_back (p);
    }

    // By format and then by name in any case, so LV2 comes before VST3 and "amp" before "Bass".
    // Being stable, it keeps plug-ins with equal names in the order they were found.
    std::stable_sort (plugins.begin(), plugins.end(), [] (const json& a, const json& b)
    {
        const auto key = [] (const json& p)
        {
            auto name = p.value ("name", std::string());
            std::transform (name.begin(), name.end(), name.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
            return std::make_pair (p.value ("format", std::string()), name);
        };
        return key (a) < key (b);
    });

    return result;
}

// Builds all rows first, since the widths of the name and editor columns depend on the longest
// entry, and prints them in a second pass.
std::string table (const json& plugins)
{
    // Null means unknown and gets the given mark; numbers are written as JSON writes them.
    const auto text = [] (const json& v, const char* unknown = "?")
    {
        if (v.is_null()) return std::string (unknown);
        if (v.is_string()) return v.get<std::string>();
        return v.dump();
    };

    const auto midi = [] (const json& p)
    {
        const auto in = p.value ("midiInput", json()), out = p.value ("midiOutput", json());
        // Both directions come from the same source, so one unknown makes the whole column
        // unknown.
        if (in.is_null() || out.is_null()) return std::string ("?");
        if (in.get<bool>() && out.get<bool>()) return std::string ("in+out");
        if (in.get<bool>()) return std::string ("in");
        if (out.get<bool>()) return std::string ("out");
        return std::string ("-");
    };

    const auto editors = [] (const json& p)
    {
        const auto list = p.value ("editors", json());
        // No list at all means nobody could tell; an empty list means there is no editor.
        if (! list.is_array()) return std::string ("?");
        if (list.empty()) return std::string ("none");
        std::string joined;
        for (const auto& e : list)
            joined += (joined.empty() ? "" : ",") + e.get<std::string>();
        return joined;
    };

    struct Row { std::string format, name, ins, outs, midi, editor, where, error; };
    std::vector<Row> rows;
    // Start at the lengths of the headings NAME and EDITOR, so the columns are never narrower than
    // those.
    std::size_t nameWidth = 4, editorWidth = 6;
    int errors = 0, lv2 = 0, vst3 = 0;

    for (const auto& p : plugins)
    {
        Row row;
        row.format = text (p.value ("format", json()));
        row.name = text (p.value ("name", json()));
        // A name of 45 bytes becomes its first 37 and three dots, 40 in all.
        if (row.name.size() > 40)
            row.name = row.name.substr (0, 37) + "...";
        row.ins = text (p.value ("audioInputs", json()));
        row.outs = text (p.value ("audioOutputs", json()));
        row.midi = midi (p);
        row.editor = editors (p);
        // An LV2 plug-in is identified by its URI, a VST3 one by where its bundle lies.
        row.where = row.format == "LV2" ? text (p.value ("uri", json()), "") : text (p.value ("path", json()), "");
        row.error = p.contains ("error") ? text (p["error"]) : std::string();
        nameWidth = std::max (nameWidth, row.name.size());
        editorWidth = std::max (editorWidth, row.editor.size());
        errors += row.error.empty() ? 0 : 1;
        (row.format == "LV2" ? lv2 : vst3) += 1;
        rows.push_back (std::move (row));
    }

    std::ostringstream out;
    // The comparison keeps the subtraction from wrapping around, as sizes are unsigned. A text
    // wider than its column is not cut; it pushes the rest of its row to the right.
    auto pad = [] (const std::string& s, std::size_t width) { return s + std::string (width > s.size() ? width - s.size() : 0, ' '); };
    auto right = [] (const std::string& s, std::size_t width) { return std::string (width > s.size() ? width - s.size() : 0, ' ') + s; };

    out << pad ("FORMAT", 7) << pad ("NAME", nameWidth + 2) << right ("IN", 3) << right ("OUT", 4) << "  " << pad ("MIDI", 8)
        << pad ("EDITOR", editorWidth + 2) << "URI OR PATH\n";
    for (const auto& r : rows)
    {
        out << pad (r.format, 7) << pad (r.name, nameWidth + 2) << right (r.ins, 3) << right (r.outs, 4) << "  " << pad (r.midi, 8)
            << pad (r.editor, editorWidth + 2) << r.where << "\n";
        if (! r.error.empty())
            out << "       error: " << r.error << "\n";
    }

    // Ends with a line such as "3 plug-ins (LV2 2, VST3 1), 1 with an error". It has no line break
    // of its own.
    out << rows.size() << " plug-in" << (rows.size() == 1 ? "" : "s") << " (LV2 " << lv2 << ", VST3 " << vst3 << ")";
    if (errors > 0)
        out << ", " << errors << " with an error";
    return out.str();
}

int command (VantorCtl::Output& out, double timeoutSeconds, const std::atomic<bool>& interrupt)
{
    Options options;
    std::error_code ec;
    // The path of the running program, which is started again for the children.
    options.executable = fs::read_symlink ("/proc/self/exe", ec).string();
    // Converted after multiplying, so fractions count: 2.5 s gives 2500 ms.
    options.perItemTimeout = std::chrono::milliseconds ((long long) (timeoutSeconds * 1000));
    options.interrupt = &interrupt;

    // Progress only once the scan has taken a while: a quick one prints nothing but the list.
    const auto started = std::chrono::steady_clock::now();
    // Indices start at 0 and people count from 1, hence the additions below. The start time is
    // copied, while out is used by reference for as long as the scan runs.
    options.progress = [&out, started] (std::size_t index, std::size_t count, const std::string& what)
    {
        if (std::chrono::steady_clock::now() - started < std::chrono::seconds (1))
            return;
        out.progress ("plugins", json { { "scanning", what }, { "item", index + 1 }, { "of", count } },
                      "scanning " + what + ": " + std::to_string (index + 1) + " of " + std::to_string (count));
    };

    const auto result = scan (options);
    // Closes the progress display before anything else is printed, whether the scan finished or
    // was interrupted.
    out.endProgress();

    if (result.interrupted)
    {
        out.note ("plug-in scan interrupted");
        // The shell's usual code for a program ended by Ctrl-C: 128 plus 2, the number of SIGINT.
        return 130;
    }

    out.reply ("plugins", json { { "plugins", result.plugins } }, table (result.plugins));
    return 0;
}
}
