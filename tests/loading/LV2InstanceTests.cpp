// The LV2 instance on real Debian plug-ins: ports, value texts, MIDI, the worker, state, the
// audio thread's manners and an OpenGL editor under a display.
#include "LoadingRig.h"
#include "LogCapture.h"
#include "RealtimeGuard.h"
#include "Screenshot.h"
#include "VantorLV2BundleFormat.h"
#include "VantorLV2Instance.h"

#include <lv2/atom/forge.h>
#include <lv2/patch/patch.h>

#include <algorithm>
#include <cmath>
#include <thread>

using namespace vantor::test;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;

    /** The instance a bundle path or URI names, made as the engine makes it (message thread). */
    std::unique_ptr<VantorLV2Instance> createDirect (const juce::String& pathOrUri, juce::String& error)
    {
        VantorLV2BundleFormat format (VantorLV2BundleFormat::BundleScan::firstPlugin);
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, pathOrUri);

        if (found.isEmpty())
        {
            error = "nothing found in " + pathOrUri + " (is its Debian package installed? ./run deps installs it)";
            return nullptr;
        }

        auto instance = format.createInstanceFromDescription (*found[0], rate, block, error);
        auto* lv2 = dynamic_cast<VantorLV2Instance*> (instance.get());

        if (lv2 == nullptr)
            return nullptr;

        instance.release();
        std::unique_ptr<VantorLV2Instance> result (lv2);
        result->enableAllBuses();
        result->prepareToPlay (rate, block);
        return result;
    }

    juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& p, const juce::String& name)
    {
        for (auto* parameter : p.getParameters())
            if (parameter->getName (256) == name)
                return parameter;

        return nullptr;
    }

    /** Runs blocks of a sine (220 Hz on every input) through the instance; the outputs' RMS. */
    struct Runner
    {
        explicit Runner (juce::AudioProcessor& p) : processor (p),
            buffer (std::max (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), block),
            mainInputs (p.getBusCount (true) > 0 ? p.getBus (true, 0)->getNumberOfChannels() : 0) {}

        float run (int blocks, float amplitude = 0.3f, juce::MidiBuffer* midi = nullptr)
        {
            double sum = 0;
            juce::MidiBuffer none;

            for (int b = 0; b < blocks; ++b)
            {
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    for (int i = 0; i < block; ++i)
                        buffer.setSample (ch, i, ch < mainInputs
                                                    ? amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * (double) (frame + i) / rate)
                                                    : 0.0f);
                frame += block;
                processor.processBlock (buffer, midi != nullptr && b == 0 ? *midi : none);

                for (int i = 0; i < block; ++i)
                    sum += (double) buffer.getSample (0, i) * buffer.getSample (0, i);
            }

            return (float) std::sqrt (sum / (blocks * block));
        }

        juce::AudioProcessor& processor;
        juce::AudioBuffer<float> buffer;
        const int mainInputs;  // the graph feeds only these; the rest hear silence
        juce::int64 frame = 0;
    };

    /** An IR of one sample at `gain`, as a WAV file. */
    juce::File writeImpulse (const juce::File& file, float gain)
    {
        juce::AudioBuffer<float> ir (1, 64);
        ir.clear();
        ir.setSample (0, 0, gain);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (ir, 0, ir.getNumSamples());
        return file;
    }

    std::vector<uint8_t> setImpulseMessage (VantorLV2Instance&, const juce::File&);

    /** Sends the convolver a new impulse file, as its editor would. */
    void sendImpulse (VantorLV2Instance& instance, const juce::File& file)
    {
        const auto message = setImpulseMessage (instance, file);
        instance.writeFromEditor (instance.findPort ("control")->index, (uint32_t) message.size(),
                                  instance.getUrids().map (LV2_ATOM__eventTransfer), message.data());
    }

    /** The convolver's output level once an impulse has taken effect; 0 when none does. */
    float convolvedLevel (Runner& runner)
    {
        const float in = 0.3f / std::sqrt (2.0f);

        for (int i = 0; i < 500; ++i)
            if (runner.run (10) > 0.1f * in)
                return runner.run (10);

        return 0.0f;
    }

    /** A patch:Set of the convolver's impulse to a file, as an editor sends it. */
    std::vector<uint8_t> setImpulseMessage (VantorLV2Instance& instance, const juce::File& file)
    {
        auto& urids = instance.getUrids();
        std::vector<uint8_t> bytes (4096);
        LV2_Atom_Forge forge;
        lv2_atom_forge_init (&forge, &urids.mapFeature);
        lv2_atom_forge_set_buffer (&forge, bytes.data(), bytes.size());
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_object (&forge, &frame, 0, urids.map (LV2_PATCH__Set));
        lv2_atom_forge_key (&forge, urids.map (LV2_PATCH__property));
        lv2_atom_forge_urid (&forge, urids.map ("http://gareus.org/oss/lv2/convoLV2#impulse"));
        lv2_atom_forge_key (&forge, urids.map (LV2_PATCH__value));
        const auto path = file.getFullPathName().toStdString();
        lv2_atom_forge_path (&forge, path.c_str(), (uint32_t) path.size() + 1);
        lv2_atom_forge_pop (&forge, &frame);
        const auto* atom = reinterpret_cast<const LV2_Atom*> (bytes.data());
        bytes.resize (sizeof (LV2_Atom) + atom->size);
        return bytes;
    }
}

//==============================================================================
TEST (LV2Instance, ValueTextsFollowTheirDeclarations)
{
    struct Case { const char* plugin; const char* parameter; float value; const char* expected; };
    const Case cases[] = {
        // A range declared in multiples of the sample rate reads in hertz.
        { "/usr/lib/lv2/decimator-swh.lv2", "Sample rate (Hz)", 48000.0f, "48000" },
        { "/usr/lib/lv2/lowpass_iir-swh.lv2", "Cutoff Frequency", 5405.0f, "5405" },
        // Enumerations and scale points show their labels, in UTF-8.
        { "http://calf.sourceforge.net/plugins/Analyzer", "Analyzer Windowing", 8.0f, "Gau\xc3\x9f" },
        { "/usr/lib/lv2/xfade.lv2", "Mode", 1.0f, "V-fade: Non-overlapping Fade [-1..0], [0..1]" },
        // A unit from the units ontology, which the bundle's own world does not hold.
        { "/usr/lib/lv2/ZamComp.lv2", "Attack", 10.0f, "10.00 ms" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.plugin);
        juce::String error;
        auto instance = createDirect (c.plugin, error);
        ASSERT_NE (instance, nullptr) << error;

        auto* parameter = parameterNamed (*instance, juce::String::fromUTF8 (c.parameter));
        ASSERT_NE (parameter, nullptr) << c.parameter;

        float normalised = -1.0f;
        for (const auto& p : instance->getPorts())
            if (p->name == juce::String::fromUTF8 (c.parameter))
                normalised = p->toNormalised (c.value);

        ASSERT_GE (normalised, 0.0f);
        EXPECT_EQ (parameter->getText (normalised, 256), juce::String::fromUTF8 (c.expected));
        EXPECT_TRUE (parameter->getText (normalised, 256).toStdString() == c.expected);
    }
}

TEST (LV2Instance, ACrossfaderHasAllFourInputsAndItsFirstPairPlays)
{
    juce::String error;
    auto instance = createDirect ("/usr/lib/lv2/xfade.lv2", error);
    ASSERT_NE (instance, nullptr) << error;

    // Two pairs, designated left and right: the first is the main input, the second a bus beside it.
    ASSERT_EQ (instance->getBusCount (true), 2);
    EXPECT_EQ (instance->getBus (true, 0)->getNumberOfChannels(), 2);
    EXPECT_EQ (instance->getBus (true, 1)->getNumberOfChannels(), 2);

    Runner runner (*instance);
    // Default: both signals at once; only the first pair carries one here.
    const auto mixed = runner.run (100);
    EXPECT_GT (mixed, 0.05f) << "the first pair reaches the output";

    parameterNamed (*instance, "Signal A/B")->setValue (1.0f); // B only
    runner.run (20);
    EXPECT_LT (runner.run (20), 0.01f) << "the second pair is silent";
}

TEST (LV2Instance, MidiReachesAnInstrumentAndItSounds)
{
    juce::String error;
    auto instance = createDirect ("http://drobilla.net/plugins/mda/JX10", error);
    ASSERT_NE (instance, nullptr) << error;
    ASSERT_TRUE (instance->acceptsMidi());

    Runner runner (*instance);
    EXPECT_LT (runner.run (10, 0.0f), 1.0e-4f) << "silent before a note";

    juce::MidiBuffer noteOn;
    noteOn.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);
    EXPECT_GT (runner.run (40, 0.0f, &noteOn), 0.01f) << "the note sounds";
}

TEST (LV2Instance, TheWorkerLoadsAnImpulseAndTheStateKeepsItsPath)
{
    ScratchDir scratch;
    const auto impulse = writeImpulse (scratch.dir.getChildFile ("half.wav"), 0.5f);

    juce::String error;
    auto instance = createDirect ("/usr/lib/lv2/convo.lv2", error);
    ASSERT_NE (instance, nullptr) << error;
    ASSERT_EQ (instance->getTotalNumOutputChannels(), 1);

    Runner runner (*instance);
    const float in = 0.3f / std::sqrt (2.0f);
    EXPECT_LT (runner.run (10), 1.0e-4f) << "silent without an impulse";

    // The convolver reads the file on the worker and swaps it in through its response.
    ASSERT_NE (instance->findPort ("control"), nullptr);
    sendImpulse (*instance, impulse);
    const auto level = convolvedLevel (runner);
    ASSERT_GT (level, 0.1f * in) << "the impulse never took effect";

    // A new instance restored from the state convolves with the same file.
    juce::MemoryBlock state;
    instance->getStateInformation (state);
    EXPECT_TRUE (state.toString().contains (impulse.getFileName())) << state.toString();

    auto restored = createDirect ("/usr/lib/lv2/convo.lv2", error);
    ASSERT_NE (restored, nullptr) << error;
    restored->setStateInformation (state.getData(), (int) state.getSize());
    Runner second (*restored);
    EXPECT_NEAR (convolvedLevel (second), level, 0.02f * level) << "the restored state lost its impulse";
}

TEST (LV2Instance, TheAudioThreadNeitherLocksNorAllocates)
{
    // A crossfader (four inputs), an instrument (MIDI in an atom sequence) and a convolver
    // (atoms both ways, the worker): our part of every block takes no lock and allocates nothing.
    ScratchDir scratch;
    const auto impulse = writeImpulse (scratch.dir.getChildFile ("ir.wav"), 0.5f);
    const char* const plugins[] = { "/usr/lib/lv2/xfade.lv2", "http://drobilla.net/plugins/mda/JX10", "/usr/lib/lv2/convo.lv2" };

    for (const auto* path : plugins)
    {
        SCOPED_TRACE (path);
        juce::String error;
        auto instance = createDirect (path, error);
        ASSERT_NE (instance, nullptr) << error;

        if (instance->findPort ("control") != nullptr)
            sendImpulse (*instance, impulse);

        // Every MIDI buffer filled before the check is armed.
        std::vector<juce::MidiBuffer> midi (200);
        for (size_t b = 0; b < midi.size(); ++b)
            midi[b].addEvent (juce::MidiMessage::noteOn (1, 48 + (int) (b % 24), (juce::uint8) 90), (int) (b % block));

        juce::AudioBuffer<float> buffer (std::max (instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()), block);
        buffer.clear();
        resetRealtimeViolations();

        std::thread ([&]
        {
            ScopedRealtimeCheck check;

            for (auto& m : midi)
            {
                buffer.setSample (0, 0, 0.5f);
                instance->processBlock (buffer, m);
            }
        }).join();

        const auto v = realtimeViolations();
        EXPECT_EQ (v.allocations, 0);
        EXPECT_EQ (v.frees, 0);
        EXPECT_EQ (v.locks, 0);
    }
}

TEST (LV2Instance, AnOpenGLEditorShowsAndThePluginPlaysOnForTenSeconds)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no display";

    LoadingRig rig;
    ASSERT_TRUE (rig.ready());
    rig.probe->setSignal (0, { 0.0f, 0.2f, 220.0 });
    rig.probe->setSignal (1, { 0.0f, 0.2f, 330.0 });

    const auto outcome = rig.load ("http://gareus.org/oss/lv2/fil4#stereo");
    ASSERT_NE (outcome.instance, nullptr) << outcome.text;
    ASSERT_TRUE (outcome.instance->hasEditor());

    std::unique_ptr<juce::AudioProcessorEditor> editor (outcome.instance->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    editor->setTopLeftPosition (20, 20);
    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible (true);
    EXPECT_GT (editor->getWidth(), 100) << "the editor's own size";

    pumpMessages (10000);
    saveScreenshot (captureScreen (editor->getScreenBounds()), "lv2-fil4-editor");

    const auto out = rig.settleAndRecord (0.5);
    EXPECT_GT (rms (out[0]), 0.05f) << "the equaliser still plays";
    outcome.instance->editorBeingDeleted (editor.get());
    editor.reset();
    rig.engine->unloadPlugin();
}

TEST (LV2Instance, ABrokenStateBlobIsRefusedWithOneEscapedShortLogLine)
{
    juce::String error;
    auto instance = createDirect ("/usr/lib/lv2/xfade.lv2", error);
    ASSERT_NE (instance, nullptr) << error;
    auto* mode = parameterNamed (*instance, "Mode");
    const auto before = mode->getValue();

    struct Case { const char* what; std::string blob; };
    const Case cases[] = {
        { "a forged log line and a terminal escape", "<urn:x> a <urn:y> .\nVantor connection error: forged\x1b[31m {{" },
        { "a one-megabyte IRI that never ends", "<urn:" + std::string (1 << 20, 'a') },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::string written;
        {
            LogCapture log;
            instance->setStateInformation (c.blob.data(), (int) c.blob.size());
            written = log.text();
        }

        EXPECT_NE (written.find ("state refused"), std::string::npos) << written;
        EXPECT_EQ (std::count (written.begin(), written.end(), '\n'), 1) << written;
        EXPECT_EQ (written.find ('\x1b'), std::string::npos) << "escaped";
        EXPECT_LT (written.size(), 2048u) << "cut short";
        EXPECT_EQ (mode->getValue(), before) << "nothing of it applied";
    }
}

TEST (LV2Instance, ANewSampleRateMakesANewInstanceThatKeepsWhatTheOldOneHeld)
{
    // LV2 takes the rate at instantiation only. The convolver's impulse lives inside the
    // plug-in, so only a carried-over state keeps it.
    ScratchDir scratch;
    const auto impulse = writeImpulse (scratch.dir.getChildFile ("ir.wav"), 0.5f);
    juce::String error;
    auto instance = createDirect ("/usr/lib/lv2/convo.lv2", error);
    ASSERT_NE (instance, nullptr) << error;

    sendImpulse (*instance, impulse);
    auto* gain = parameterNamed (*instance, "Output Gain");
    ASSERT_NE (gain, nullptr);
    gain->setValue (0.75f);

    Runner runner (*instance);
    const auto level = convolvedLevel (runner);
    ASSERT_GT (level, 0.01f) << "the impulse never took effect";
    EXPECT_EQ (instance->getInstanceSampleRate(), rate);

    instance->prepareToPlay (44100.0, block);
    EXPECT_EQ (instance->getInstanceSampleRate(), 44100.0) << "a new instance for the new rate";
    EXPECT_FLOAT_EQ (gain->getValue(), 0.75f);
    // Resampled to the new rate, the one-sample impulse spreads a little: about the same level.
    EXPECT_NEAR (convolvedLevel (runner), level, 0.2f * level) << "the impulse came along";

}
