// Test main for JUCE-based tests: the test thread is JUCE's message thread.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // As the extension's bootstrap does: tests show plug-in editors, which talk to the X
    // server from threads of their own, and X errors must not end the test process.
    XInitThreads();
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
