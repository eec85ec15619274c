// The device type on a real device manager, with and without a JACK server.
#include "RemoteInputTestSupport.h"
#include "JackServer.h"
#include "MessageLoop.h"
#include "VantorRemoteInputDeviceType.h"

#include <gtest/gtest.h>

using namespace vantor::test;

TEST (RemoteInputDeviceType, OffersOneInputAndNoOutputsWithoutHardware)
{
    // Held for the whole test, so that no JACK server is found at any point in it.
    ScopedNoJackServer noServer;
    juce::AudioDeviceManager manager;
    // JUCE's manager creates and scans its device types on first use, so this call fills the list
    // before the remote type is built on it.
    manager.getAvailableDeviceTypes();
    VantorRemoteInputDeviceType type (manager);

    EXPECT_EQ (type.getTypeName(), "Vantor Remote Input");
    EXPECT_EQ (type.getDeviceNames (true), juce::StringArray ("Vantor Remote Input"));
    EXPECT_EQ (type.findHardwareType(), nullptr);
    EXPECT_TRUE (type.getDeviceNames (false).isEmpty());
    EXPECT_EQ (type.getDefaultDeviceIndex (false), -1);
    EXPECT_EQ (type.getDefaultDeviceIndex (true), 0);
    EXPECT_TRUE (type.hasSeparateInputsAndOutputs());
    // A named output that cannot be had gives no device at all, rather than a bare one without
    // sound. The unique_ptr frees the result should there be one.
    EXPECT_EQ (std::unique_ptr<juce::AudioIODevice> (type.createDevice ("system", "Vantor Remote Input")), nullptr);

    // The bare device needs no hardware.
    std::unique_ptr<juce::AudioIODevice> bare (type.createDevice ({}, "Vantor Remote Input"));
    EXPECT_NE (dynamic_cast<VantorRemoteInputDevice*> (bare.get()), nullptr);
}

namespace
{
    enum class Made { nothing, bareDevice, combiner };

    struct CreateCase
    {
        const char* output;
        const char* input;
        Made expected;
    };

    void PrintTo (const CreateCase& c, std::ostream* os) { *os << "output \"" << c.output << "\", input \"" << c.input << "\""; }

    class RemoteInputCreateDevice : public ::testing::TestWithParam<CreateCase> {};
}

TEST_P (RemoteInputCreateDevice, MakesWhatTheNamesAskFor)
{
    // Each case gets its own server, manager and type, so nothing carries over from one row to the
    // next. The server is declared first and so outlives the others.
    const auto c = GetParam();
    ScopedJackServer server;
    ASSERT_TRUE (server.isRunning());
    juce::AudioDeviceManager manager;
    manager.getAvailableDeviceTypes();
    VantorRemoteInputDeviceType type (manager);

    // The output name comes first and the input name second, the same order as the fields of
    // CreateCase.
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice (c.output, c.input));

    switch (c.expected)
    {
        case Made::nothing:
            EXPECT_EQ (device, nullptr);
            break;
        case Made::bareDevice:
            // A fatal check, because the lines after it dereference the device.
            ASSERT_NE (dynamic_cast<VantorRemoteInputDevice*> (device.get()), nullptr);
            EXPECT_EQ (device->getInputChannelNames(), juce::StringArray ("1", "2"));
            EXPECT_TRUE (device->getOutputChannelNames().isEmpty());
            break;
        case Made::combiner:
            ASSERT_NE (dynamic_cast<VantorRemoteInputCombiner*> (device.get()), nullptr);
            EXPECT_EQ (device->getInputChannelNames(), juce::StringArray ("1", "2"));
            // The combiner pairs the remote inputs with the hardware's outputs, where the bare
            // device has none.
            EXPECT_EQ (device->getOutputChannelNames().size(), 8);
            break;
    }
}

// The input name must match exactly, including case, or nothing is made. Given that input, an
// empty output name asks for the bare device, while an unknown one is an error and does not fall
// back to it.
INSTANTIATE_TEST_SUITE_P (Table, RemoteInputCreateDevice, ::testing::Values (
    CreateCase { "system", "Vantor Remote Input", Made::combiner },
    CreateCase { "", "Vantor Remote Input", Made::bareDevice },
    CreateCase { "system", "vantor remote input", Made::nothing },
    CreateCase { "system", "", Made::nothing },
    CreateCase { "system", "system", Made::nothing },
    CreateCase { "no such output", "Vantor Remote Input", Made::nothing }));

TEST (RemoteInputDeviceType, OffersTheHardwareTypesOutputsAndKnowsOnlyItsInputByIndex)
{
    ScopedJackServer server;
    ASSERT_TRUE (server.isRunning());
    juce::AudioDeviceManager manager;
    manager.getAvailableDeviceTypes();
    VantorRemoteInputDeviceType type (manager);

    auto* hardware = type.findHardwareType();
    ASSERT_NE (hardware, nullptr);
    EXPECT_EQ (hardware->getTypeName(), "JACK");
    EXPECT_EQ (type.getDeviceNames (false), juce::StringArray ("system"));
    EXPECT_EQ (type.getDefaultDeviceIndex (false), 0);

    std::unique_ptr<juce::AudioIODevice> combiner (type.createDevice ("system", "Vantor Remote Input"));
    ASSERT_NE (combiner, nullptr);
    EXPECT_EQ (type.getIndexOfDevice (combiner.get(), true), 0);
    // Only the input side is answered: the index is -1 for outputs even though this combiner plays
    // to "system", which is output 0 in the list.
    EXPECT_EQ (type.getIndexOfDevice (combiner.get(), false), -1);
    EXPECT_EQ (type.getIndexOfDevice (nullptr, true), -1);
}

TEST (RemoteInputDeviceType, KeepsPushesWhileNoDeviceRunsAndDropsThemWhenACombinerStarts)
{
    ScopedJackServer server;
    ASSERT_TRUE (server.isRunning());
    juce::AudioDeviceManager manager;
    manager.getAvailableDeviceTypes();
    VantorRemoteInputDeviceType type (manager);

    std::vector<float> l (5000), r (5000);
    for (int k = 0; k < 5000; ++k) { l[(size_t) k] = leftSample (k); r[(size_t) k] = rightSample (k); }
    const float* chans[2] = { l.data(), r.data() };

    type.pushSamples (chans, 5000, 48000.0);
    EXPECT_EQ (type.getRing()->getNumWaiting(), 5000);
    type.pushSamples (chans, 100, 48000.0);
    // A push onto a backlog above 2048 cuts the backlog to its newest 2048 and then adds its own
    // samples: 2048 + 100 = 2148. The first push met an empty ring, so its 5000 stayed whole.
    EXPECT_EQ (type.getRing()->getNumWaiting(), 2148);

    std::unique_ptr<juce::AudioIODevice> combiner (type.createDevice ("system", "Vantor Remote Input"));
    ASSERT_NE (combiner, nullptr);
    juce::BigInteger two;
    two.setRange (0, 2, true);
    ASSERT_EQ (combiner->open (two, two, 48000.0, 256), "");
    // Opening alone drops nothing; the samples go only when the combiner starts.
    EXPECT_EQ (type.getRing()->getNumWaiting(), 2148);

    RecordingCallback callback;
    combiner->start (&callback);
    // Twelve blocks are 3072 samples, more than the 2148 that were waiting, so old samples played
    // late would still fall inside the recording.
    ASSERT_TRUE (waitUntil ([&] { return callback.getNumRecorded() >= 256 * 12; }));
    combiner->stop();

    // One sample other than zero means that audio pushed before the start was played.
    for (int i = 0; i < callback.getNumRecorded(); ++i)
        ASSERT_EQ (callback.channel (0)[(size_t) i], 0.0f) << i;
}
