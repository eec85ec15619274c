// vantorctl plugins: the real program scanning the real installed bundles and the test
// bundles, compared with lilv's own listing, and surviving broken binaries.
#include "CtlProcess.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace vantor::test;
namespace fs = std::filesystem;

namespace
{
    fs::path freshFolder (const std::string& name)
    {
        const auto dir = fs::temp_directory_path() / ("vantorctl-plugins-" + std::to_string (getpid())) / name;
        fs::remove_all (dir);
        fs::create_directories (dir);
        return dir;
    }

    /** What a program prints on standard output, with the environment changed as Ctl does. */
    std::string outputOf (const std::string& command, const std::vector<std::string>& environment)
    {
        std::string line = "env -i";
        for (const auto& e : VantorSpawn::environmentWith (environment))
            line += " '" + e + "'";
        line += " " + command;

        std::string text;
        if (FILE* pipe = popen (line.c_str(), "r"))
        {
            char buffer[4096];
            for (size_t n; (n = fread (buffer, 1, sizeof buffer, pipe)) > 0;)
                text.append (buffer, n);
            pclose (pipe);
        }
        return text;
    }

    json pluginList (Ctl& ctl)
    {
        const auto code = ctl.wait (600000);
        EXPECT_EQ (code, 0) << ::testing::PrintToString (ctl.errorLines());
        const auto lines = ctl.jsonLines();
        EXPECT_EQ (lines.size(), 1u) << ctl.out();
        if (lines.size() != 1 || ! lines[0].contains ("plugins"))
            return json::array();
        EXPECT_EQ (lines[0].value ("reply", ""), "plugins");
        return lines[0]["plugins"];
    }

    const json* find (const json& plugins, const std::string& format, const std::string& key, const std::string& value)
    {
        for (const auto& p : plugins)
            if (p.value ("format", "") == format && p.contains (key) && p[key] == value)
                return &p;
        return nullptr;
    }

    /** A home folder whose ~/.lv2 and ~/.vst3 hold links to the test bundles. */
    fs::path homeWithTestBundles()
    {
        const auto home = freshFolder ("home");
        fs::create_directories (home / ".lv2");
        fs::create_directories (home / ".vst3" / "vendor"); // bundles may sit in sub-folders
        for (const auto* b : { VANTOR_TEST_EFFECT_LV2, VANTOR_TEST_SYNTH_LV2, VANTOR_TEST_MONO_LV2 })
            fs::create_directory_symlink (b, home / ".lv2" / fs::path (b).filename());
        for (const auto* b : { VANTOR_TEST_EFFECT_VST3, VANTOR_TEST_MONO_VST3 })
            fs::create_directory_symlink (b, home / ".vst3" / fs::path (b).filename());
        fs::create_directory_symlink (VANTOR_TEST_SYNTH_VST3, home / ".vst3" / "vendor" / fs::path (VANTOR_TEST_SYNTH_VST3).filename());
        return home;
    }
}

// Without LV2_PATH, lilv's default folders are searched (the test bundles come through
// ~/.lv2): every plug-in lilv lists is there, and the known ones have the right buses, MIDI
// and editors. The VST3 folder is the test home's alone: the Debian VST3 bundles are built
// without the type information that the sanitizers of this build check calls against.
TEST (VantorCtlPlugins, ListsEveryPluginLilvFindsAndTheTestBundles)
{
    const auto home = homeWithTestBundles();
    const std::vector<std::string> environment { "HOME=" + home.string(), "LV2_PATH", "VST3_PATH=" + (home / ".vst3").string() };

    std::set<std::string> lilvUris;
    {
        std::istringstream lines (outputOf ("lv2ls", environment));
        for (std::string uri; std::getline (lines, uri);)
            if (! uri.empty())
                lilvUris.insert (uri);
    }
    ASSERT_GT (lilvUris.size(), 3u) << "lv2ls found too little to compare with";

    Ctl ctl ({ "--json", "plugins" }, {}, environment);
    const auto plugins = pluginList (ctl);

    std::set<std::string> ours;
    for (const auto& p : plugins)
    {
        if (p.value ("format", "") == "LV2" && p.contains ("uri") && p["uri"].is_string())
            ours.insert (p["uri"].get<std::string>());

        // An entry with an error is one whose library the loader refuses here as well (two
        // Debian swh libraries lack their FFTW dependency).
        if (p.contains ("error"))
        {
            SCOPED_TRACE (p.dump());
            ASSERT_EQ (p.value ("format", ""), "LV2");
            const auto library = p.value ("library", "");
            void* handle = dlopen (library.c_str(), RTLD_NOW | RTLD_LOCAL);
            EXPECT_EQ (handle, nullptr) << "the library opens here";
            if (handle == nullptr)
            {
                EXPECT_EQ (p["error"], "its binary could not be opened: " + std::string (dlerror()));
            }
        }
    }

    for (const auto& uri : lilvUris)
        EXPECT_EQ (ours.count (uri), 1u) << uri << " is missing";
    EXPECT_EQ (ours.size(), lilvUris.size()) << "listed beyond what lilv finds";

    struct Known
    {
        std::string format, key, value, name;
        int ins, outs;
        bool midiIn, midiOut, instrument;
        std::vector<std::string> editors;
    };
    const std::string effectVst3 = (home / ".vst3" / "VantorTestEffect.vst3").string();
    const std::string synthVst3 = (home / ".vst3" / "vendor" / "VantorTestSynth.vst3").string();
    const std::string monoVst3 = (home / ".vst3" / "VantorTestMono.vst3").string();
    const std::vector<Known> known {
        { "VST3", "path", effectVst3, "Vantor Test Effect", 2, 2, false, false, false, { "VST3" } },
        { "VST3", "path", synthVst3, "Vantor Test Synth", 0, 2, true, false, true, { "VST3" } },
        { "VST3", "path", monoVst3, "Vantor Test Mono", 1, 1, false, false, false, {} },
        { "LV2", "name", "Vantor Test Effect", "Vantor Test Effect", 2, 2, false, false, false, { "X11" } },
        { "LV2", "name", "Vantor Test Synth", "Vantor Test Synth", 0, 2, true, false, true, { "X11" } },
        { "LV2", "name", "Vantor Test Mono", "Vantor Test Mono", 1, 1, false, false, false, {} },
        // Debian packages the tests use elsewhere: an instrument without an editor, a
        // compressor with a side-chain input and an X11 editor, a GTK 2 one, an external one.
        { "LV2", "uri", "http://drobilla.net/plugins/mda/EPiano", "MDA ePiano", 0, 2, true, false, true, {} },
        { "LV2", "uri", "urn:zamaudio:ZamComp", "ZamComp", 2, 1, false, false, false, { "X11" } },
        { "LV2", "uri", "http://calf.sourceforge.net/plugins/Monosynth", "Calf Monosynth", 0, 2, true, true, true, { "GTK2" } },
        { "LV2", "uri", "http://gareus.org/oss/lv2/meters#spectr30stereo", "1/3 Octave Spectrum Display Stereo", 2, 2, false, false, false, { "external" } },
    };

    for (const auto& k : known)
    {
        SCOPED_TRACE (k.format + " " + k.value);
        const auto* p = find (plugins, k.format, k.key, k.value);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->value ("name", ""), k.name);
        EXPECT_EQ ((*p)["audioInputs"], k.ins);
        EXPECT_EQ ((*p)["audioOutputs"], k.outs);
        EXPECT_EQ ((*p)["midiInput"], k.midiIn);
        EXPECT_EQ ((*p)["midiOutput"], k.midiOut);
        EXPECT_EQ ((*p)["instrument"], k.instrument);
        EXPECT_EQ ((*p)["editors"], json (k.editors));
        EXPECT_FALSE (p->contains ("error")) << p->dump();
    }
}

// Broken binaries in the search path: each is listed with its error, and the sound
// bundles beside them are listed as usual.
TEST (VantorCtlPlugins, BrokenBinariesAreListedWithTheirErrorsAndTheRestStill)
{
    const auto lv2 = freshFolder ("broken-lv2"), vst3 = freshFolder ("broken-vst3");

    // A truncated copy of a bundle's library (LV2 and VST3), as an interrupted copy leaves it.
    const auto truncatedCopy = [] (const fs::path& bundle, const fs::path& into, const fs::path& library)
    {
        const auto copy = into / bundle.filename();
        fs::copy (bundle, copy, fs::copy_options::recursive);
        const auto so = copy / library;
        fs::resize_file (so, fs::file_size (so) / 2);
        return copy;
    };
    const auto effectLv2 = fs::path (VANTOR_TEST_EFFECT_LV2);
    truncatedCopy (effectLv2, lv2, "lib" + effectLv2.stem().string() + ".so");
    const auto effectVst3 = fs::path (VANTOR_TEST_EFFECT_VST3);
    const auto brokenVst3 = truncatedCopy (effectVst3, vst3, fs::path ("Contents") / "x86_64-linux" / (effectVst3.stem().string() + ".so"));

    // Not a library at all, and a library that crashes whoever loads it.
    const auto garbage = vst3 / "Garbage.vst3";
    fs::create_directories (garbage / "Contents" / "x86_64-linux");
    std::ofstream (garbage / "Contents" / "x86_64-linux" / "Garbage.so") << "not a shared library\n";
    fs::create_directory_symlink (VANTOR_TEST_CRASH_VST3, vst3 / "VantorCrash.vst3");

    fs::create_directory_symlink (VANTOR_TEST_SYNTH_LV2, lv2 / fs::path (VANTOR_TEST_SYNTH_LV2).filename());
    fs::create_directory_symlink (VANTOR_TEST_SYNTH_VST3, vst3 / fs::path (VANTOR_TEST_SYNTH_VST3).filename());

    Ctl ctl ({ "--json", "plugins" }, {}, { "LV2_PATH=" + lv2.string(), "VST3_PATH=" + vst3.string() });
    const auto plugins = pluginList (ctl);
    EXPECT_EQ (plugins.size(), 6u) << plugins.dump (1);

    struct Case { std::string format, key, value, error; };
    const std::vector<Case> cases {
        { "LV2", "name", "Vantor Test Effect", "truncated or damaged binary" },
        { "VST3", "path", brokenVst3.string(), "truncated or damaged binary" },
        { "VST3", "path", garbage.string(), "could not be opened" },
        // How it ended (a signal, or the sanitizer's exit code) depends on the build.
        { "VST3", "path", (vst3 / "VantorCrash.vst3").string(), "while it was opened" },
        { "LV2", "name", "Vantor Test Synth", "" },
        { "VST3", "name", "Vantor Test Synth", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.format + " " + c.value);
        const auto* p = find (plugins, c.format, c.key, c.value);
        ASSERT_NE (p, nullptr) << plugins.dump (1);
        if (c.error.empty())
        {
            EXPECT_FALSE (p->contains ("error")) << p->dump();
            EXPECT_EQ ((*p)["midiInput"], true);
        }
        else
        {
            EXPECT_NE (p->value ("error", "").find (c.error), std::string::npos) << p->dump();
        }
    }

    // The table names each error under its plug-in.
    Ctl table ({ "plugins" }, {}, { "LV2_PATH=" + lv2.string(), "VST3_PATH=" + vst3.string() });
    EXPECT_EQ (table.wait (600000), 0);
    const auto text = table.out();
    EXPECT_NE (text.find ("6 plug-ins (LV2 2, VST3 4), 4 with an error"), std::string::npos) << text;
    EXPECT_NE (text.find ("error: truncated or damaged binary"), std::string::npos) << text;
}

// A binary that takes longer to open than --timeout is given up on and listed so.
TEST (VantorCtlPlugins, ABinaryThatHangsIsListedAfterTheTimeOut)
{
    const auto lv2 = freshFolder ("hang-lv2"), vst3 = freshFolder ("hang-vst3");
    // Its module entry sleeps for 8 s, longer than the 2 s allowed.
    fs::create_directory_symlink (VANTOR_TEST_SLOW_VST3, vst3 / fs::path (VANTOR_TEST_SLOW_VST3).filename());

    Ctl ctl ({ "--json", "--timeout", "2", "plugins" }, {}, { "LV2_PATH=" + lv2.string(), "VST3_PATH=" + vst3.string() });
    const auto plugins = pluginList (ctl);
    ASSERT_EQ (plugins.size(), 1u) << plugins.dump (1);
    EXPECT_EQ (plugins[0].value ("path", ""), (vst3 / fs::path (VANTOR_TEST_SLOW_VST3).filename()).string());
    EXPECT_EQ (plugins[0].value ("error", ""), "no answer within 2 s while it was opened (hung)");
}
