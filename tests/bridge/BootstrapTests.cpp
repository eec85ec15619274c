// Runs without the shared test main: these tests start and stop the framework themselves.
#include "VantorJuceRuntime.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
    // Asks without creating: getInstance() would make a message manager itself, and the answer
    // would then always be true.
    bool frameworkRunning()
    {
        return juce::MessageManager::getInstanceWithoutCreating() != nullptr;
    }

    TEST (JuceRuntime, NestedStartsNeedTheBalancingStop)
    {
        // A start left over from an earlier test would make the counts below wrong, so the test
        // ends here in that case.
        ASSERT_FALSE (frameworkRunning());
        VantorJuceRuntime::start();
        VantorJuceRuntime::start();
        EXPECT_TRUE (frameworkRunning());
        EXPECT_EQ (VantorJuceRuntime::startCount(), 2);

        VantorJuceRuntime::stop();
        EXPECT_TRUE (frameworkRunning()) << "one stop of two starts keeps the runtime";

        VantorJuceRuntime::stop();
        EXPECT_FALSE (frameworkRunning());
        EXPECT_EQ (VantorJuceRuntime::startCount(), 0);
    }

    TEST (JuceRuntime, StopWithoutStartDoesNothing)
    {
        // The stop finds a count of 0 and returns before the decrement. At -1 the next start would
        // not see 0 and would skip the initialisation.
        VantorJuceRuntime::stop();
        EXPECT_EQ (VantorJuceRuntime::startCount(), 0);
        EXPECT_FALSE (frameworkRunning());

        // The count did not go negative: one start still initialises.
        VantorJuceRuntime::start();
        EXPECT_TRUE (frameworkRunning());
        VantorJuceRuntime::stop();
        EXPECT_FALSE (frameworkRunning());
    }

    TEST (JuceRuntime, MidiDeviceChecksPrintNothingOnAMachineWithoutSoundHardware)
    {
        VantorJuceRuntime::start();

        // Capture standard error around a few device checks.
        std::fflush (stderr);
        // Keeps the real standard error reachable while descriptor 2 points at the temporary file.
        const int saved = dup (2);
        char path[] = "/tmp/vantor-alsa-XXXXXX";
        const int fd = mkstemp (path);
        ASSERT_GE (fd, 0);
        dup2 (fd, 2);

        for (int i = 0; i < 3; ++i)
            juce::MidiInput::getAvailableDevices();

        // Flushed before descriptor 2 is switched back, so text still buffered lands in the file
        // and not on the real standard error.
        std::fflush (stderr);
        dup2 (saved, 2);
        close (saved);

        std::string written;
        char buffer[4096];
        // Descriptor 2 shared this file's offset, which now stands after whatever was written, so
        // reading has to start over from the beginning.
        lseek (fd, 0, SEEK_SET);
        for (ssize_t n; (n = read (fd, buffer, sizeof (buffer))) > 0;)
            written.append (buffer, static_cast<size_t> (n));
        close (fd);
        unlink (path);

        VantorJuceRuntime::stop();
        EXPECT_EQ (written.find ("ALSA"), std::string::npos) << written;
    }
}
