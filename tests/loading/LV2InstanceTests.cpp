// The LV2 instance on real Debian plug-ins: ports, value texts, MIDI, the worker, state, the
// audio thread's manners and an OpenGL editor under a display; and state that holds files, on
// a test plug-in of our own (tests/plugins/files).
#include "FilesPluginState.h"
#include "LoadingRig.h"
#include "LogCapture.h"
#include "RealtimeGuard.h"
#include "Screenshot.h"
#include "VantorLV2BundleFormat.h"
#include "VantorLV2Instance.h"
#include "VantorLV2StateFiles.h"

#include <lv2/atom/forge.h>
#include <lv2/patch/patch.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

using namespace vantor::test;

namespace
{
    // createDirect prepares instances with these two values and Runner feeds blocks of the same
    // length, so the block size processed matches the one announced.
    constexpr double rate = 48000.0;
    constexpr int block = 256;

    /** The instance a bundle path or URI names, made as the engine makes it (message thread). */
    std::unique_ptr<VantorLV2Instance> createDirect (const juce::String& pathOrUri, juce::String& error)
    {
        // Only found[0] is used below, so the format is asked for the first plug-in instead of the
        // whole bundle.
        VantorLV2BundleFormat format (VantorLV2BundleFormat::BundleScan::firstPlugin);
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, pathOrUri);

        if (found.isEmpty())
        {
            error = "nothing found in " + pathOrUri + " (is its Debian package installed? ./run deps installs it)";
            return nullptr;
        }

        auto instance = format.createInstanceFromDescription (*found[0], rate, block, error);
        // The cast also gives null when creation failed. In both cases the function returns null,
        // and instance still owns and deletes whatever was made.
        auto* lv2 = dynamic_cast<VantorLV2Instance*> (instance.get());

        if (lv2 == nullptr)
            return nullptr;

        // Ownership moves only after the cast has succeeded. Without the release, two unique_ptrs
        // would delete the same object.
        instance.release();
        std::unique_ptr<VantorLV2Instance> result (lv2);
        // The buses are settled before preparation, because the channel counts the instance is
        // prepared with depend on them. Runner later sizes its buffer from the same counts.
        result->enableAllBuses();
        result->prepareToPlay (rate, block);
        return result;
    }

    // The match is exact and the first one wins. Null means no such parameter, so a caller has to
    // check it or know the plug-in's names.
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
        // processBlock works in place, so the buffer needs room for the larger of the two channel
        // counts: four inputs and two outputs need four channels. A processor without an input bus
        // gets mainInputs 0 and hears only silence. The processor is held by reference and has to
        // outlive the runner.
        explicit Runner (juce::AudioProcessor& p) : processor (p),
            buffer (std::max (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), block),
            mainInputs (p.getBusCount (true) > 0 ? p.getBus (true, 0)->getNumberOfChannels() : 0) {}

        // The result covers output channel 0 alone, and blocks has to be above zero because the
        // mean divides by it. MIDI goes into the first block only, so a note is not struck again
        // in each block.
        float run (int blocks, float amplitude = 0.3f, juce::MidiBuffer* midi = nullptr)
        {
            double sum = 0;
            juce::MidiBuffer none;

            for (int b = 0; b < blocks; ++b)
            {
                // The last block's output has overwritten the buffer, so every channel is filled
                // again, including those that only carry silence.
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    for (int i = 0; i < block; ++i)
                        buffer.setSample (ch, i, ch < mainInputs
                                                    ? amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * (double) (frame + i) / rate)
                                                    : 0.0f);
                // The count runs on across calls, which keeps the sine continuous. One period is
                // about 218.2 frames, so restarting the phase for each block of 256 would put a
                // jump into the signal.
                frame += block;
                processor.processBlock (buffer, midi != nullptr && b == 0 ? *midi : none);

                for (int i = 0; i < block; ++i)
                    sum += (double) buffer.getSample (0, i) * buffer.getSample (0, i);
            }

            // With the output equal to a sine of amplitude 0.3, this gives about 0.3 / 1.414 =
            // 0.212.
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
        // All samples but the first are zero, so convolving with this file scales the input by
        // `gain` without delaying or colouring it.
        juce::AudioBuffer<float> ir (1, 64);
        ir.clear();
        ir.setSample (0, 0, gain);
        juce::WavAudioFormat wav;
        // The writer takes over the output stream. It is destroyed as the function returns, which
        // completes the file before a caller can hand its path to a plug-in.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (ir, 0, ir.getNumSamples());
        return file;
    }

    // Declared ahead of its definition because sendImpulse below already calls it.
    std::vector<uint8_t> setImpulseMessage (VantorLV2Instance&, const juce::File&);

    /** Sends the convolver a new impulse file, as its editor would. */
    void sendImpulse (VantorLV2Instance& instance, const juce::File& file)
    {
        // The instance has to have a "control" port, since the lookup is dereferenced unchecked.
        // The eventTransfer URID tells the receiver that the bytes are a whole atom and not a
        // single float for a control port.
        const auto message = setImpulseMessage (instance, file);
        instance.writeFromEditor (instance.findPort ("control")->index, (uint32_t) message.size(),
                                  instance.getUrids().map (LV2_ATOM__eventTransfer), message.data());
    }

    /** The convolver's output level once an impulse has taken effect; 0 when none does. */
    float convolvedLevel (Runner& runner)
    {
        // The RMS of the runner's default sine, about 0.212. An output above a tenth of it, about
        // 0.021, counts as a working impulse.
        const float in = 0.3f / std::sqrt (2.0f);

        // The worker reads the file on a thread of its own: on a loaded machine that takes
        // longer than any fixed number of blocks, so the blocks run until a generous deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);

        while (std::chrono::steady_clock::now() < deadline)
        {
            // The swap can fall in the middle of these ten blocks, which would mix silence into
            // their level. The value returned therefore comes from ten further blocks, all played
            // with the impulse in place.
            if (runner.run (10) > 0.1f * in)
                return runner.run (10);

            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }

        return 0.0f;
    }

    /** A patch:Set of the convolver's impulse to a file, as an editor sends it. */
    std::vector<uint8_t> setImpulseMessage (VantorLV2Instance& instance, const juce::File& file)
    {
        auto& urids = instance.getUrids();
        // The forge writes into this fixed space and does not enlarge it, so the message with its
        // path has to fit into 4096 bytes. The vector is cut to the real length at the end.
        std::vector<uint8_t> bytes (4096);
        LV2_Atom_Forge forge;
        // The forge gets its type numbers from the instance's own map. URIDs mean something only
        // within the map that gave them out, so another map would make the message unreadable to
        // the plug-in.
        lv2_atom_forge_init (&forge, &urids.mapFeature);
        lv2_atom_forge_set_buffer (&forge, bytes.data(), bytes.size());
        LV2_Atom_Forge_Frame frame;
        // The frame remembers the open object, so that every key and value appended after it also
        // enlarges the object's size field. It stays open until the pop below.
        lv2_atom_forge_object (&forge, &frame, 0, urids.map (LV2_PATCH__Set));
        lv2_atom_forge_key (&forge, urids.map (LV2_PATCH__property));
        lv2_atom_forge_urid (&forge, urids.map ("http://gareus.org/oss/lv2/convoLV2#impulse"));
        lv2_atom_forge_key (&forge, urids.map (LV2_PATCH__value));
        const auto path = file.getFullPathName().toStdString();
        lv2_atom_forge_path (&forge, path.c_str(), (uint32_t) path.size() + 1);
        lv2_atom_forge_pop (&forge, &frame);
        // The size field leaves out the 8-byte atom header, so both are added: a body of 120 bytes
        // makes a message of 128.
        const auto* atom = reinterpret_cast<const LV2_Atom*> (bytes.data());
        bytes.resize (sizeof (LV2_Atom) + atom->size);
        return bytes;
    }
}

//==============================================================================
TEST (LV2Instance, ValueTextsFollowTheirDeclarations)
{
    // `value` is in the port's own units, not normalised, and `expected` is the whole text in
    // UTF-8.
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

        // A normalised value lies between 0 and 1, so -1 can only survive when no port has the
        // parameter's name. The assertion after the loop then stops the case before it asks for a
        // text.
        float normalised = -1.0f;
        for (const auto& p : instance->getPorts())
            if (p->name == juce::String::fromUTF8 (c.parameter))
                normalised = p->toNormalised (c.value);

        ASSERT_GE (normalised, 0.0f);
        EXPECT_EQ (parameter->getText (normalised, 256), juce::String::fromUTF8 (c.expected));
        // This compares the raw UTF-8 bytes, without decoding the expected text through
        // juce::String as the line above does. The sharp s in "Gauß" has to come out as the two
        // bytes c3 9f.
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
    // Runner fills the first bus only, so these counts decide what the test hears: channels 0 and
    // 1 carry the sine, channels 2 and 3 stay silent.
    EXPECT_EQ (instance->getBus (true, 0)->getNumberOfChannels(), 2);
    EXPECT_EQ (instance->getBus (true, 1)->getNumberOfChannels(), 2);

    Runner runner (*instance);
    // Default: both signals at once; only the first pair carries one here.
    const auto mixed = runner.run (100);
    EXPECT_GT (mixed, 0.05f) << "the first pair reaches the output";

    // setValue takes a normalised value, so 1.0 is the far end of the fader whatever range the
    // port declares.
    parameterNamed (*instance, "Signal A/B")->setValue (1.0f); // B only
    // These 20 blocks, about 107 ms, let a gradual fade finish and are not measured. The next 20
    // show the settled level.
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
    // The amplitude of 0 keeps the sine out, so a sound measured in this test can come only from
    // the instrument itself.
    EXPECT_LT (runner.run (10, 0.0f), 1.0e-4f) << "silent before a note";

    juce::MidiBuffer noteOn;
    // The note starts at frame 10 of the first block and never gets a note-off, so it is held
    // through all 40 blocks, about 213 ms.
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
    // This rules out a dry signal passing through, which convolvedLevel would otherwise mistake
    // for a loaded impulse.
    EXPECT_LT (runner.run (10), 1.0e-4f) << "silent without an impulse";

    // The convolver reads the file on the worker and swaps it in through its response.
    ASSERT_NE (instance->findPort ("control"), nullptr);
    sendImpulse (*instance, impulse);
    const auto level = convolvedLevel (runner);
    ASSERT_GT (level, 0.1f * in) << "the impulse never took effect";

    // A new instance restored from the state convolves with the same file.
    juce::MemoryBlock state;
    // The state is saved only after the impulse has been heard, because before that the plug-in
    // might not hold the file's path yet.
    instance->getStateInformation (state);
    EXPECT_TRUE (state.toString().contains (impulse.getFileName())) << state.toString();

    auto restored = createDirect ("/usr/lib/lv2/convo.lv2", error);
    ASSERT_NE (restored, nullptr) << error;
    // This instance is never sent the impulse message, so the state is the only way the file can
    // reach it.
    restored->setStateInformation (state.getData(), (int) state.getSize());
    Runner second (*restored);
    // Ten blocks hold about 11.7 periods of the sine, so the level depends a little on the phase
    // at which measuring starts. The 2 percent leave room for that.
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

        // Of the three, the convolver is the one meant to get an impulse. It is sent before the
        // check begins, so the sending itself, which is the editor's part, is not counted against
        // the audio thread.
        if (instance->findPort ("control") != nullptr)
            sendImpulse (*instance, impulse);

        // Every MIDI buffer filled before the check is armed.
        std::vector<juce::MidiBuffer> midi (200);
        // Adding an event can allocate, so it may not happen inside the checked loop. The notes
        // run from 48 to 71 and the positions from 0 to 199, which all lie within a block of 256.
        for (size_t b = 0; b < midi.size(); ++b)
            midi[b].addEvent (juce::MidiMessage::noteOn (1, 48 + (int) (b % 24), (juce::uint8) 90), (int) (b % block));

        juce::AudioBuffer<float> buffer (std::max (instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()), block);
        buffer.clear();
        // Violations counted for the previous plug-in, or while this one was being made, would
        // otherwise be charged to the blocks below.
        resetRealtimeViolations();

        // A thread of its own plays the audio thread. It is joined at once, so buffer, midi and
        // instance outlive it and the violations are read only when it has finished.
        std::thread ([&]
        {
            // The check covers just this scope, so starting and joining the thread stay outside
            // it.
            ScopedRealtimeCheck check;

            for (auto& m : midi)
            {
                // Processing overwrites the buffer, so each block gets a fresh non-zero sample at
                // its start.
                buffer.setSample (0, 0, 0.5f);
                instance->processBlock (buffer, m);
            }
        }).join();

        EXPECT_TRUE (noViolations (realtimeViolations()));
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

    // createEditorIfNeeded hands over a plain pointer that the caller has to delete, hence the
    // unique_ptr.
    std::unique_ptr<juce::AudioProcessorEditor> editor (outcome.instance->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    editor->setTopLeftPosition (20, 20);
    // The editor needs a native window of its own before a plug-in's OpenGL view can appear on the
    // screen.
    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible (true);
    EXPECT_GT (editor->getWidth(), 100) << "the editor's own size";

    // The test runs on the message thread, so the editor can draw and handle events only while
    // messages are pumped here.
    pumpMessages (10000);
    // The picture is kept for a person to look at; no assertion depends on it.
    saveScreenshot (captureScreen (editor->getScreenBounds()), "lv2-fil4-editor");

    const auto out = rig.settleAndRecord (0.5);
    EXPECT_GT (rms (out[0]), 0.05f) << "the equaliser still plays";
    // The order matters: the processor first forgets its active editor, then the editor is
    // destroyed, and only then is the plug-in unloaded. An editor that outlived its processor
    // would be left with a dangling reference.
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
    // The same instance receives both blobs, and its mode has to equal this value after each of
    // them.
    const auto before = mode->getValue();

    struct Case { const char* what; std::string blob; };
    // The first blob carries a real newline and an escape byte, and "{{" makes it invalid Turtle.
    // If the log quoted it raw, its second line would look like a message of its own. The second
    // blob is just over 1,048,576 characters long, so a message quoting it whole would flood the
    // log.
    const Case cases[] = {
        { "a forged log line and a terminal escape", "<urn:x> a <urn:y> .\nVantor connection error: forged\x1b[31m {{" },
        { "a one-megabyte IRI that never ends", "<urn:" + std::string (1 << 20, 'a') },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::string written;
        {
            // The capture surrounds just this one call, so each line counted below stems from the
            // refusal.
            LogCapture log;
            instance->setStateInformation (c.blob.data(), (int) c.blob.size());
            written = log.text();
        }

        EXPECT_NE (written.find ("state refused"), std::string::npos) << written;
        // One newline means one log line: the newline inside the blob has not reached the log as
        // it is.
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
    // The pointer is used again after the rate has changed, so the parameter objects have to stay
    // in place while the plug-in behind them is replaced.
    auto* gain = parameterNamed (*instance, "Output Gain");
    ASSERT_NE (gain, nullptr);
    gain->setValue (0.75f);

    Runner runner (*instance);
    // Measured after the gain was set, so the level compared at the end depends on both the gain
    // and the impulse.
    const auto level = convolvedLevel (runner);
    ASSERT_GT (level, 0.01f) << "the impulse never took effect";
    EXPECT_EQ (instance->getInstanceSampleRate(), rate);

    // Runner goes on computing its sine for 48000 Hz, so at 44100 Hz it stands for about 202 Hz
    // instead of 220. The RMS does not depend on that, and the levels remain comparable.
    instance->prepareToPlay (44100.0, block);
    EXPECT_EQ (instance->getInstanceSampleRate(), 44100.0) << "a new instance for the new rate";
    EXPECT_FLOAT_EQ (gain->getValue(), 0.75f);
    // Resampled to the new rate, the one-sample impulse spreads a little: about the same level.
    EXPECT_NEAR (convolvedLevel (runner), level, 0.2f * level) << "the impulse came along";

}

namespace
{
    // The length is passed explicitly because a state may be binary: an archive begins with a zero
    // byte, and a string built from the pointer alone would be empty.
    std::string stateOf (juce::AudioProcessor& p)
    {
        juce::MemoryBlock bytes;
        p.getStateInformation (bytes);
        return { static_cast<const char*> (bytes.getData()), bytes.getSize() };
    }

    void applyState (juce::AudioProcessor& p, const std::string& blob) { p.setStateInformation (blob.data(), (int) blob.size()); }

    /** The seed the files plug-in read from its made file at its last restore (-1: none). */
    float madeSeed (VantorLV2Instance& instance)
    {
        // The seed is read from an output port, which the plug-in fills while it runs, so one
        // block has to pass first. Each call thus also moves the plug-in on by 256 frames.
        Runner (instance).run (1);
        return instance.findPort ("made")->value.load();
    }

    // Searching from position 0 backwards leaves only the very start to be compared, so a long
    // text is not scanned.
    bool startsWith (const std::string& text, const std::string& start) { return text.rfind (start, 0) == 0; }
}

TEST (LV2Instance, AStateCarriesTheFilesThePluginMadeAndKeepsThePathsItOnlyRefersTo)
{
    ScratchDir scratch;
    const auto folder = scratch.dir.getFullPathName().toStdString();
    const auto reference = folder + "/reference.txt";
    ASSERT_TRUE (juce::File (reference).replaceWithText ("referenced by path\n", false, false, "\n"));

    juce::String error;
    // These outlive the inner block on purpose: its end destroys the first instance, and the
    // checks after it work with what that instance left.
    std::string blob, firstFolder, firstEarly;
    {
        auto instance = createDirect (filesLv2, error);
        ASSERT_NE (instance, nullptr) << error;
        firstFolder = instance->getStateFolderPath();
        struct stat st {};
        ASSERT_EQ (::stat (firstFolder.c_str(), &st), 0) << firstFolder;
        EXPECT_EQ (st.st_mode & 0777, 0700u) << "private to this user";

        // A blob of plain Turtle, as every blob was before blobs carried files.
        applyState (*instance, filesStateTurtle (42, reference, 0.5f));
        // The parameter reads normalised values: 0.5 in the port's units comes back as 0.25, as a
        // linear range from 0 to 2 would give.
        EXPECT_FLOAT_EQ (parameterNamed (*instance, "Gain")->getValue(), 0.25f);
        EXPECT_EQ (filesReceipt (folder)["reference"], reference);
        // The plain Turtle names no made file. The seed 42 reaches a file only when the plug-in
        // saves on the next line, which is what the second instance reads back.
        EXPECT_EQ (madeSeed (*instance), -1.0f) << "no made file in that state";
        blob = stateOf (*instance);

        // The file it made when it started, as it is now.
        applyState (*instance, blob);
        // The receipt is written at a restore, so the instance's own blob was applied to it first.
        // The text is kept to compare with what the second instance receives.
        firstEarly = filesReceipt (folder)["early"];
        EXPECT_EQ (firstEarly.rfind ("made at instantiation", 0), 0u) << firstEarly;
    }
    EXPECT_FALSE (juce::File (firstFolder).exists()) << "the private folder goes with its instance";

    ASSERT_TRUE (VantorLV2::StateArchive::isArchive (blob.data(), blob.size()));
    // An archive stores Turtle and file contents as they are, uncompressed, so a plain text search
    // of the blob shows what it does and does not contain.
    EXPECT_NE (blob.find ("<file://" + reference + ">"), std::string::npos) << "the referenced file keeps its absolute path";
    EXPECT_EQ (blob.find ("referenced by path"), std::string::npos) << "and is not carried";
    EXPECT_EQ (blob.find ("vantor-lv2-state"), std::string::npos) << "no path of the private folder travels";

    // With the old receipt gone, the one read below can only come from the second instance.
    juce::File (folder + "/receipt.txt").deleteFile();
    auto restored = createDirect (filesLv2, error);
    ASSERT_NE (restored, nullptr) << error;
    applyState (*restored, blob);
    EXPECT_EQ (madeSeed (*restored), 42.0f) << "the bytes of the file made while saving came back";
    EXPECT_FLOAT_EQ (parameterNamed (*restored, "Gain")->getValue(), 0.25f) << "and the port values";

    auto receipt = filesReceipt (folder);
    // The slash at the end keeps a neighbouring folder whose name merely begins the same way from
    // passing the prefix checks.
    const auto privateFolder = restored->getStateFolderPath() + "/";
    EXPECT_EQ (receipt["made"], "42");
    EXPECT_TRUE (startsWith (receipt["made-path"], privateFolder)) << receipt["made-path"];
    EXPECT_TRUE (juce::File (receipt["made-path"]).existsAsFile()) << "the plug-in may read its files later";
    EXPECT_EQ (receipt["early"], firstEarly) << "the file made before the save came along";
    EXPECT_TRUE (startsWith (receipt["early-path"], privateFolder)) << receipt["early-path"];
    EXPECT_EQ (receipt["reference"], reference) << "a referenced path is handed back unchanged";
    EXPECT_EQ (receipt["referenced"], "referenced by path");

    // The plug-in keeps the restored early file: saved again, it travels again, under the same
    // name, so the blob is the same.
    EXPECT_EQ (stateOf (*restored), blob) << "saved again, the same bytes";

    // A new sample rate makes a new instance, which gets the files through the same blob.
    restored->prepareToPlay (44100.0, block);
    EXPECT_EQ (madeSeed (*restored), 42.0f);
    EXPECT_EQ (filesReceipt (folder)["early"], firstEarly);
    EXPECT_EQ (stateOf (*restored), blob);
}

TEST (LV2Instance, AStateArchiveThatReachesOutOfItsFolderOrOverstatesItsSizeIsRefusedAndWritesNothing)
{
    ScratchDir scratch;
    const auto folder = scratch.dir.getFullPathName().toStdString();
    const auto reference = folder + "/reference.txt";
    ASSERT_TRUE (juce::File (reference).replaceWithText ("referenced\n", false, false, "\n"));

    juce::String error;
    auto instance = createDirect (filesLv2, error);
    ASSERT_NE (instance, nullptr) << error;
    const juce::File privateFolder (instance->getStateFolderPath());
    // A restore unpacks into a "restore-" folder inside the private one. From there "../../" goes
    // up first to the private folder and then to this parent. "sub/../../../" ends here as well,
    // since "sub/.." cancels out.
    const auto outside = privateFolder.getParentDirectory();
    const char* const escapeName = "vantor-state-escape.txt";

    // `size` is what the archive will claim and `bytes` what it really holds. They are kept apart
    // so that a case can let them disagree.
    struct Entry { uint8_t kind; std::string path; uint64_t size; std::string bytes; };
    // Builds an archive by hand, so it can hold entries that a real save would not write. `count`
    // replaces the true number of entries when it is given.
    const auto archive = [] (const std::string& turtle, const std::vector<Entry>& entries, std::optional<uint32_t> count = {})
    {
        // The literal starts with a zero byte, so its length of 16 has to be given; otherwise the
        // string would be empty.
        std::string out ("\0VantorLV2State\n", 16);
        // Numbers are written lowest byte first, whatever the machine: 256 becomes 00 01 00 00.
        const auto u32 = [&] (uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back ((char) (v >> (8 * i))); };
        const auto u64 = [&] (uint64_t v) { for (int i = 0; i < 8; ++i) out.push_back ((char) (v >> (8 * i))); };
        u32 (1);
        u32 ((uint32_t) turtle.size());
        out += turtle;
        u32 (count.value_or ((uint32_t) entries.size()));
        for (const auto& e : entries)
        {
            // An entry is its kind in one byte, the path's length in four, the path, the size in
            // eight and then the bytes. "fine.txt" with its 4 bytes takes 1 + 4 + 8 + 8 + 4 = 25.
            out.push_back ((char) e.kind);
            u32 ((uint32_t) e.path.size());
            out += e.path;
            u64 (e.size);
            out += e.bytes;
        }
        return out;
    };

    // Each would leave a receipt, were it restored.
    const auto turtle = filesStateTurtle (7, reference);
    // A valid entry, put ahead of a bad one in several cases. Were entries unpacked as they are
    // read, this file would already be on disk when the bad one is met.
    const Entry fine { 1, "fine.txt", 4, "fine" };
    struct Case { const char* what; std::string blob; const char* why; };
    // The oversized file claims 2^40 bytes and brings none, yet the size limit is the expected
    // reason, so the claim is checked before the bytes are looked for. The huge file count
    // likewise comes without entries. The cut at 40 keeps the 24 bytes before the Turtle and 16 of
    // the Turtle itself.
    const Case cases[] = {
        { "a path that climbs out of the folder", archive (turtle, { fine, { 1, std::string ("../../") + escapeName, 1, "x" } }), "leaves its folder" },
        { "a path that climbs out further in", archive (turtle, { { 1, std::string ("sub/../../../") + escapeName, 1, "x" } }), "leaves its folder" },
        { "an absolute path", archive (turtle, { { 1, folder + "/absolute.txt", 1, "x" } }), "is absolute" },
        { "a file larger than any state may hold", archive (turtle, { { 1, "big.bin", uint64_t (1) << 40, "" } }), "MiB allowed" },
        { "a file longer than the bytes that follow", archive (turtle, { fine, { 1, "short.bin", 100, "abc" } }), "only 3 follow" },
        { "more files than allowed", archive (turtle, {}, 1u << 30), "more than the 4096 allowed" },
        { "one path twice", archive (turtle, { fine, fine }), "appears twice" },
        { "a folder with bytes", archive (turtle, { { 2, "folder", 1, "x" } }), "has bytes" },
        { "an archive cut short", archive (turtle, { fine }).substr (0, 40), "ends within" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::string written;
        {
            LogCapture log;
            applyState (*instance, c.blob);
            written = log.text();
        }

        EXPECT_NE (written.find ("state refused"), std::string::npos) << written;
        // Checking the reason as well proves that each archive fails for its own fault and not for
        // some other mistake in how it was built.
        EXPECT_NE (written.find (c.why), std::string::npos) << written;
        EXPECT_EQ (std::count (written.begin(), written.end(), '\n'), 1) << written;
        EXPECT_FALSE (outside.getChildFile (escapeName).exists());
        // One level short of the parent, in case a path was only partly followed.
        EXPECT_FALSE (privateFolder.getChildFile (escapeName).exists());
        EXPECT_FALSE (juce::File (folder + "/absolute.txt").exists());
        EXPECT_EQ (privateFolder.findChildFiles (juce::File::findFilesAndDirectories, false, "restore-*").size(), 0)
            << "no restored files, not even the good ones";
        EXPECT_TRUE (filesReceipt (folder).empty()) << "the plug-in was not restored";
        // The plug-in still processes a block after the refusal, and no seed has arrived. All
        // cases share this instance, so something one of them left behind would also show in the
        // next.
        EXPECT_EQ (madeSeed (*instance), -1.0f);
    }
}

TEST (LV2Instance, AFolderLeftBehindByACrashedProcessIsRemovedWhenTheNextOneIsMadeButAHeldOneStays)
{
    juce::String error;
    auto first = createDirect (filesLv2, error);
    ASSERT_NE (first, nullptr) << error;
    // The folders made below have to lie beside the real ones, since this is where a new instance
    // looks for abandoned folders.
    const auto base = juce::File (first->getStateFolderPath()).getParentDirectory();

    const auto folderAged = [&] (bool old)
    {
        // The name begins as the real folders' names do, which makes it a candidate for removal,
        // and it is unique so that no existing folder is touched.
        const auto folder = base.getNonexistentChildFile ("vantor-lv2-state-test", "", false);
        folder.getChildFile ("restore-1").createDirectory();
        folder.getChildFile ("restore-1/sample.bin").replaceWithText ("left behind");
        if (old)
        {
            // This has to come after the contents are made, because adding an entry to a folder
            // sets its modification time to now and would make it look young again.
            const timeval anHourAgo[2] = { { ::time (nullptr) - 3600, 0 }, { ::time (nullptr) - 3600, 0 } };
            ::utimes (folder.getFullPathName().toRawUTF8(), anHourAgo);
        }
        return folder;
    };

    const auto abandoned = folderAged (true);
    const auto young = folderAged (false);  // perhaps being made this moment
    const auto held = folderAged (true);
    // flock locks belong to the opened descriptor, not to the process. This one therefore blocks
    // another attempt even from the same process, and the test can play a second running program
    // by itself.
    const int holder = ::open (held.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ (::flock (holder, LOCK_EX), 0);

    // Making an instance creates its private folder and clears abandoned ones on the way, so this
    // line is the action under test.
    auto second = createDirect (filesLv2, error);
    ASSERT_NE (second, nullptr) << error;
    // Only this folder is both old and unlocked. The young one fails the age condition and the
    // held one the lock condition, so each condition is tested by itself.
    EXPECT_FALSE (abandoned.exists()) << "nobody holds it any more";
    EXPECT_TRUE (young.isDirectory());
    EXPECT_TRUE (held.isDirectory()) << "its process still runs";
    EXPECT_TRUE (juce::File (first->getStateFolderPath()).isDirectory());

    ::close (holder);
    // These two lie in the shared parent folder and not in a scratch folder, so the test removes
    // them itself.
    young.deleteRecursively();
    held.deleteRecursively();
}
