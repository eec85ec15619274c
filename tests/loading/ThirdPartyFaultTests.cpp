// Real plug-ins from Debian's LV2 packages, each standing for a class of fault that once took
// the process down or played wrong. A missing package fails the test by name: ./run installs
// every package named here.
#include "LoadingRig.h"
#include "RealtimeGuard.h"
#include "VantorBinaryCheck.h"
#include "VantorLV2Instance.h"

#include <cmath>
#include <thread>

using namespace vantor::test;

namespace
{
    const juce::File lv2Folder ("/usr/lib/lv2");

    /** The bundle's path, or a failure that names the Debian package holding it. */
    ::testing::AssertionResult installed (const char* bundle, const char* package, juce::String& path)
    {
        const auto dir = lv2Folder.getChildFile (bundle);
        path = dir.getFullPathName();

        if (dir.getChildFile ("manifest.ttl").existsAsFile())
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << bundle << " is missing: install the Debian package " << package
                                             << " (./run deps does)";
    }

    /** Loads an installed Debian bundle on the rig; a failure names the package or the load's error. */
    ::testing::AssertionResult loadInstalled (LoadingRig& rig, const char* bundle, const char* package)
    {
        juce::String path;
        if (auto found = installed (bundle, package, path); ! found)
            return found;

        const auto outcome = rig.load (path);
        if (outcome.instance == nullptr)
            return ::testing::AssertionFailure() << bundle << " did not load: " << outcome.text;

        return ::testing::AssertionSuccess();
    }

    bool allFinite (const std::vector<float>& ch)
    {
        return std::all_of (ch.begin(), ch.end(), [] (float x) { return std::isfinite (x); });
    }

    void feedSine (LoadingRig& rig, float leftAmplitude, float rightAmplitude)
    {
        rig.probe->setSignal (0, { 0.0f, leftAmplitude, 220.0 });
        rig.probe->setSignal (1, { 0.0f, rightAmplitude, 330.0 });
    }

    /** Loads each case's bundle (its fields bundle and package) in turn on the rig and runs
        check (c) while it is the plug-in; stops at a bundle that is missing or fails to load. */
    template <typename Case, std::size_t N, typename Check>
    void loadEach (LoadingRig& rig, const Case (&cases)[N], Check check)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.bundle);
            ASSERT_TRUE (loadInstalled (rig, c.bundle, c.package));
            check (c);
        }
    }

    /** Cuts a file to `size` bytes. */
    bool truncate (const juce::File& f, juce::int64 size)
    {
        juce::MemoryBlock data;
        return f.loadFileAsData (data) && (size_t) size < data.getSize()
            && f.replaceWithData (data.getData(), (size_t) size);
    }
}

//==============================================================================
TEST (ThirdPartyCrashes, SwhPluginsWhoseFirstInstanceIsFreedUnactivatedLoadAndPlay)
{
    // These free in cleanup what activate allocates, and run on what activate set up; JUCE frees
    // the instance it creates without activating it when the graph prepares the plug-in, and
    // each one after the first replaces another plug-in under the same graph node id.
    struct Case { const char* bundle; bool audible; const char* package = "swh-lv2"; };
    const Case cases[] = {
        { "allpass-swh.lv2",     true },
        { "comb-swh.lv2",        true },
        // Its first plug-in is a high-pass at 5.4 kHz: next to nothing of the sine passes.
        { "butterworth-swh.lv2", false },
        { "lowpass_iir-swh.lv2", true },
    };

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    feedSine (rig, 0.3f, 0.3f);

    loadEach (rig, cases, [&] (const Case& c)
    {
        const auto out = rig.settleAndRecord (0.5);
        EXPECT_TRUE (allFinite (out[0]) && allFinite (out[1]));

        if (c.audible)
        {
            EXPECT_GT (rms (out[0]), 0.01f) << "the plug-in plays";
        }
    });

    rig.engine->unloadPlugin();
    EXPECT_TRUE (waitUntil ([] { return VantorLV2Instance::numLiveInstances() == 0; }))
        << "every instance made was freed";
}

TEST (ThirdPartyCrashes, X42CrossfadeGetsBuffersForAllFourDeclaredInputs)
{
    // Four inputs, ungrouped, designated left, right, left, right: JUCE 7.0.5 folds them into
    // one stereo bus and then maps none of them, so every input port would stay unconnected.
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    feedSine (rig, 0.3f, 0.3f);
    ASSERT_TRUE (loadInstalled (rig, "xfade.lv2", "x42-plugins"));

    // Two seconds of blocks: the crash came with the first. By default it mixes both pairs
    // at half level each; the engine's input feeds the first pair, the second hears nothing.
    const auto out = rig.settleAndRecord (2.0);
    const float expected = 0.5f * 0.3f / std::sqrt (2.0f);
    for (const auto& ch : out)
    {
        EXPECT_TRUE (allFinite (ch));
        EXPECT_NEAR (rms (ch), expected, 0.05f * expected) << "the first pair at half level";
    }

    rig.engine->unloadPlugin();
    EXPECT_TRUE (waitUntil ([] { return VantorLV2Instance::numLiveInstances() == 0; }));
}

TEST (ThirdPartyCrashes, PluginsThatSaveNoStatePropertiesLoadAndPlay)
{
    // JUCE asks an LV2 plug-in for its state when the graph prepares it; lilv sorts the saved
    // properties even when there are none, and the sanitized build ended the process there.
    struct Case { const char* bundle; const char* package; float level; const char* what; };
    const float in = 0.2f / std::sqrt (2.0f);
    const Case cases[] = {
        { "calf.lv2",  "calf-plugins", in,   "its first plug-in passes the sine at its default settings" },
        // With no impulse loaded the convolver plays silence: the input no longer passes by.
        { "convo.lv2", "x42-plugins",  0.0f, "silence from the convolver, not the input passing by" },
    };

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    feedSine (rig, 0.2f, 0.2f);

    loadEach (rig, cases, [&] (const Case& c)
    {
        const auto out = rig.settleAndRecord (0.3);
        for (const auto& ch : out)
        {
            EXPECT_TRUE (allFinite (ch));
            EXPECT_NEAR (rms (ch), c.level, 0.05f * in) << c.what;
        }
    });
}

TEST (ThirdPartyCrashes, TruncatedBinaryIsReportedInsteadOfKillingTheProcess)
{
    ScratchDir scratch;
    const auto lv2 = scratch.dir.getChildFile ("Cut.lv2");
    const auto vst3 = scratch.dir.getChildFile ("Cut.vst3");
    ASSERT_TRUE (copyTree (juce::File (effectBundle ("LV2").path), lv2));
    ASSERT_TRUE (copyTree (juce::File (effectBundle ("VST3").path), vst3));

    // A URI of its own, so that the copy is the plug-in that is created.
    for (const auto& ttl : lv2.findChildFiles (juce::File::findFiles, false, "*.ttl"))
        ASSERT_TRUE (ttl.replaceWithText (ttl.loadFileAsString().replace ("http://vantor.test/plugins/effect", "http://vantor.test/plugins/effect-cut")));

    const auto lv2Binary = lv2.getChildFile ("libVantorTestEffect.so");
    const auto vst3Binary = VantorBinaryCheck::vst3Binary (vst3);
    ASSERT_TRUE (vst3Binary.getParentDirectory().getChildFile ("VantorTestEffect.so").moveFileTo (vst3Binary));

    // Cut as an interrupted copy leaves it: the headers intact, most of the code missing.
    ASSERT_TRUE (truncate (lv2Binary, lv2Binary.getSize() / 3));
    ASSERT_TRUE (truncate (vst3Binary, vst3Binary.getSize() / 3));

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    rig.feed (0.5f, -0.25f);

    for (const auto& [bundle, binary] : { std::pair { lv2, lv2Binary }, std::pair { vst3, vst3Binary } })
    {
        SCOPED_TRACE (bundle.getFullPathName());
        const auto outcome = rig.load (bundle.getFullPathName());
        EXPECT_EQ (outcome.instance, nullptr);
        EXPECT_EQ (outcome.text, "truncated or damaged binary: " + binary.getFullPathName());
        EXPECT_TRUE (rig.hasPassThroughRouting());
    }

    expectLevel (rig.settleAndRecord()[0], 0.5f, "the engine still passes the input");
}

TEST (BinaryCheck, AnyCutOfAnElfFileIsCaughtAndOtherFilesAreLeftToTheLoader)
{
    ScratchDir scratch;
    const juce::File original (effectBundle ("LV2").binary);
    const auto size = original.getSize();
    ASSERT_GT (size, 4096);

    struct Case { const char* what; juce::int64 keep; bool damaged; };
    const Case cases[] = {
        { "whole file",              size,     false },
        { "one byte short",          size - 1, true },
        { "half",                    size / 2, true },
        { "headers only",            64,       true },
        { "cut inside the header",   40,       true },
        { "magic only",              4,        true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto copy = scratch.dir.getChildFile ("lib.so");
        ASSERT_TRUE (original.copyFileTo (copy));

        if (c.keep < size)
        {
            ASSERT_TRUE (truncate (copy, c.keep));
        }

        EXPECT_EQ (VantorBinaryCheck::checkBeforeLoading (copy),
                   c.damaged ? "truncated or damaged binary: " + copy.getFullPathName() : juce::String());
    }

    const auto text = scratch.dir.getChildFile ("text.so");
    ASSERT_TRUE (text.replaceWithText ("not an ELF file"));
    EXPECT_EQ (VantorBinaryCheck::checkBeforeLoading (text), juce::String()) << "the loader refuses it on its own";
    EXPECT_EQ (VantorBinaryCheck::checkBeforeLoading (scratch.dir.getChildFile ("missing.so")), juce::String());
}

//==============================================================================
TEST (ThirdPartyRouting, MonoPluginsSoundOnBothChannelsOfThePair)
{
    struct Case { const char* bundle; const char* package; };
    const Case cases[] = {
        { "amp-swh.lv2",  "swh-lv2" },
        { "ZamComp.lv2",  "zam-plugins" },
    };

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    feedSine (rig, 0.2f, 0.0f);

    loadEach (rig, cases, [&] (const Case&)
    {
        const auto out = rig.settleAndRecord (0.2);
        EXPECT_GT (rms (out[0]), 0.01f);
        EXPECT_NEAR (rms (out[1]), rms (out[0]), 1.0e-4f) << "the mono output feeds the right channel too";
    });
}

TEST (ThirdPartyRouting, SideChainAndModulationInputsHearNothingOfTheRightInput)
{
    // Each has a mono main input with a side-chain or modulation input beside it. The output
    // must not change when a loud signal arrives on the right input.
    struct Case { const char* bundle; const char* package; };
    const Case cases[] = {
        { "sc2-swh.lv2",       "swh-lv2" },
        { "mod_delay-swh.lv2", "swh-lv2" },
        { "ZamComp.lv2",       "zam-plugins" },
        { "ZamGate.lv2",       "zam-plugins" },
    };

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());

    loadEach (rig, cases, [&] (const Case&)
    {
        // mod_delay's base delay is a second: its last half second of 1.5 s is measured.
        const auto lastHalfSecond = [&rig]
        {
            const auto out = rig.settleAndRecord (1.5)[0];
            return rms (out, (int) (out.size() * 2 / 3));
        };

        feedSine (rig, 0.2f, 0.0f);
        const auto quiet = lastHalfSecond();
        feedSine (rig, 0.2f, 0.9f);
        const auto loud = lastHalfSecond();

        EXPECT_GT (quiet, 0.01f);
        EXPECT_NEAR (loud, quiet, 0.05f * quiet) << "the right input reached a side input";
    });
}

TEST (ThirdPartyRouting, MainInputsThatDeclareTheSampleRangeAreFed)
{
    // Each declares -1..1 on its one audio input, as many plug-ins do; that alone does not make
    // it a modulation input. At default settings each passes the signal about as it came.
    struct Case { const char* bundle; float minRatio, maxRatio; const char* package = "swh-lv2"; };
    const Case cases[] = {
        { "declip-swh.lv2",       0.95f, 1.05f }, // a copy below its knee
        { "harmonic_gen-swh.lv2", 0.5f,  2.0f },  // the first harmonic only
        { "split-swh.lv2",        0.95f, 1.05f }, // a copy on each output
        { "shaper-swh.lv2",       0.5f,  2.0f },  // no shaping
    };

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    feedSine (rig, 0.2f, 0.0f);
    const float in = 0.2f / std::sqrt (2.0f);

    loadEach (rig, cases, [&] (const Case& c)
    {
        const auto out = rig.settleAndRecord (0.3);
        EXPECT_GT (rms (out[0]), c.minRatio * in) << "the left input reaches the main input";
        EXPECT_LT (rms (out[0]), c.maxRatio * in);
    });
}

//==============================================================================
TEST (ThirdPartyRanges, ControlsDeclaredAsFractionsOfTheSampleRateReachThePluginInHertz)
{
    // decimator's resampling rate (default 1, the full rate) and lowpass_iir's cutoff (default
    // 0.1126, 5.4 kHz at 48 kHz): read as hertz, decimator holds one sample a second and
    // lowpass_iir passes nothing of a 220 Hz sine.
    struct Case { const char* bundle; const char* package = "swh-lv2"; };
    const Case cases[] = { { "decimator-swh.lv2" }, { "lowpass_iir-swh.lv2" } };

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    feedSine (rig, 0.2f, 0.0f);
    const float in = 0.2f / std::sqrt (2.0f);

    loadEach (rig, cases, [&] (const Case&)
    {
        const auto out = rig.settleAndRecord (0.3);
        EXPECT_NEAR (rms (out[0]), in, 0.1f * in);
    });
}

TEST (ThirdPartyRanges, AnAbsoluteDefaultBesideRelativeBoundsIsKept)
{
    // analogue_osc declares its frequency's bounds as fractions of the sample rate (up to
    // 0.499) but its default as 440 Hz; scaled too, it would be far above hearing.
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_TRUE (loadInstalled (rig, "analogue_osc-swh.lv2", "swh-lv2"));

    const auto out = rig.settleAndRecord (1.0)[0];
    EXPECT_NEAR (frequencyByZeroCrossings (out, rig.server.getOptions().sampleRate), 440.0, 10.0);
}

//==============================================================================
TEST (ThirdPartyErrors, AFailingLoaderSaysWhy)
{
    // Debian's mbeq needs FFTW symbols its library does not link.
    juce::String path;
    ASSERT_TRUE (installed ("mbeq-swh.lv2", "swh-lv2", path));

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    const auto outcome = rig.load (path);

    if (outcome.instance != nullptr)
        GTEST_SKIP() << "mbeq loads on this system; nothing to explain";

    EXPECT_TRUE (outcome.text.startsWith ("Plugin was located, but could not be opened: ")) << outcome.text;
    EXPECT_TRUE (outcome.text.contains ("undefined symbol")) << outcome.text;
}

//==============================================================================
TEST (ThirdPartyOutput, AFrequencyShifterThatBlowsUpNeverReachesTheDeviceAboveTheCeiling)
{
    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    feedSine (rig, 0.5f, 0.5f);
    ASSERT_TRUE (loadInstalled (rig, "bode_shifter_cv-swh.lv2", "swh-lv2"));

    const auto out = rig.settleAndRecord (1.0);
    constexpr float ceiling = VantorAudioGraph::FaderCallback::outputCeiling;

    for (const auto& ch : out)
    {
        EXPECT_TRUE (allFinite (ch));
        EXPECT_LE (peak (ch), ceiling);
    }

    EXPECT_GT (rig.engine->getNumNonFiniteOutputSamples() + rig.engine->getNumLimitedOutputSamples(), 0u)
        << "the plug-in no longer blows up, so this test shows nothing";
}

//==============================================================================
TEST (BundlePaths, EachCopyOfAPluginRunsItsOwnBinary)
{
    // The same URI in two bundles (a user's build beside an installed one): a path names the
    // binary to run.
    ScratchDir scratch;
    const auto first = scratch.dir.getChildFile ("a/Effect.lv2");
    const auto second = scratch.dir.getChildFile ("b/Effect.lv2");
    ASSERT_TRUE (copyTree (juce::File (effectBundle ("LV2").path), first));
    ASSERT_TRUE (copyTree (juce::File (effectBundle ("LV2").path), second));
    const auto binaryOf = [] (const juce::File& bundle) { return bundle.getChildFile ("libVantorTestEffect.so").getFullPathName().toStdString(); };

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());

    for (const auto& [bundle, other] : { std::pair { first, second }, std::pair { second, first } })
    {
        SCOPED_TRACE (bundle.getFullPathName());
        const auto outcome = rig.load (bundle.getFullPathName());
        ASSERT_NE (outcome.instance, nullptr) << outcome.text;
        EXPECT_EQ (liveInstances (binaryOf (bundle)), 1);
        EXPECT_EQ (liveInstances (binaryOf (other)), 0);
    }
}

TEST (BundlePaths, TheFirstPluginOfALargeBundleLoadsByPathAsByUri)
{
    // Hundreds of plug-ins in one bundle, each with a data file of its own. How long a load
    // by path takes against one by URI is measured by the loading bench (LargeBundleByPath).
    juce::String path;
    ASSERT_TRUE (installed ("lsp-plugins.lv2", "lsp-plugins-lv2", path));

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());

    const auto byPath = rig.load (path);
    ASSERT_NE (byPath.instance, nullptr) << byPath.text;
    const auto uri = byPath.instance->getPluginDescription().fileOrIdentifier;
    ASSERT_TRUE (uri.startsWith ("http://lsp-plug.in/")) << uri;

    const auto byUri = rig.load (uri);
    ASSERT_NE (byUri.instance, nullptr) << byUri.text;
    EXPECT_EQ (byUri.instance->getPluginDescription().fileOrIdentifier, uri);

    const auto again = rig.load (path);
    ASSERT_NE (again.instance, nullptr) << again.text;
    EXPECT_EQ (again.instance->getPluginDescription().fileOrIdentifier, uri) << "the same first plug-in every time";
}
