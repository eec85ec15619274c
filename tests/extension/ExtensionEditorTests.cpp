#include "ExtensionRig.h"
#include "ScopedNoDisplay.h"
#include "Screenshot.h"
#include "ThreadFigures.h"
#include "XWindows.h"

#include <algorithm>
#include <fstream>
#include <map>

using namespace vantor::test;

namespace
{
    const juce::Colour effectSlate (0x2f, 0x4f, 0x4f);

    /** The share of the area taken by its most common colour: an unpainted window, a grey
        block or a blank one is nearly all one colour; a drawn editor is not. */
    double dominantColourShare (const juce::Image& image)
    {
        if (! image.isValid())
            return 1.0;

        std::map<juce::uint32, int> counts;
        int most = 0;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                most = std::max (most, ++counts[image.getPixelAt (x, y).getARGB()]);

        return most / double (image.getWidth() * image.getHeight());
    }

    /** The share of an area's pixels that differ from what the screen showed there before:
        a window that has not painted yet shows what lay under it (Xvfb keeps the pixels). */
    double changedShare (const juce::Image& screenBefore, juce::Rectangle<int> area, const juce::Image& now)
    {
        int changed = 0, all = 0;

        for (int y = 0; y < now.getHeight(); ++y)
            for (int x = 0; x < now.getWidth(); ++x, ++all)
                if (now.getPixelAt (x, y) != screenBefore.getPixelAt (area.getX() + x, area.getY() + y))
                    ++changed;

        return all > 0 ? changed / double (all) : 0.0;
    }

    /** Pure black: what Xvfb shows where a window has drawn nothing yet. */
    double blackShare (const juce::Image& image)
    {
        return image.isValid() ? fractionNear (image, image.getBounds(), juce::Colours::black, 0) : 1.0;
    }

    juce::Image wholeScreen() { return captureScreen ({ 0, 0, 1280, 1024 }); }

    std::optional<juce::Rectangle<int>> sceneWindow (ExtensionRig& rig)
    {
        return findWindowOf (rig.process->pid(), "Vantor Host");
    }

    /** Whether the scene's window has this size and shows an editor drawn over what lay there
        before and done drawing (the same picture twice); shot is what it shows. */
    bool drawnAt (ExtensionRig& rig, juce::Point<int> size, const juce::Image& screenBefore, double maxBlack, juce::Image& shot)
    {
        const auto window = sceneWindow (rig);

        if (! window || window->getWidth() != size.x || window->getHeight() != size.y)
            return false;

        const auto first = captureScreen (*window);
        juce::Thread::sleep (300);
        shot = captureScreen (*window);
        return dominantColourShare (shot) < 0.8 && changedShare (screenBefore, *window, shot) > 0.3 && blackShare (shot) < maxBlack
            && changedShare (first, first.getBounds(), shot) < 0.01;
    }

    struct DrawnCase
    {
        const char* name;
        std::string plugin;
        double maxBlack = 0.2; // more only for an editor that paints black itself
        int loads = 1;         // more: the same file loaded again while its editor is up
    };

    class EditorDrawn : public ::testing::TestWithParam<DrawnCase> {};

    // Without any pointer motion: some editors lay themselves out only once an event reaches
    // them.
    TEST_P (EditorDrawn, InAWindowOfTheEditorsSize)
    {
        const auto& c = GetParam();
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_TRUE (waitUntil ([&] { return sceneWindow (rig).has_value(); }, 30000)) << rig.log();

        const auto before = wholeScreen();
        auto load = rig.load (c.plugin);
        ASSERT_EQ (load.error, std::nullopt) << c.plugin;

        for (int i = 1; i < c.loads; ++i)
        {
            load = rig.load (c.plugin);
            ASSERT_EQ (load.error, std::nullopt) << c.plugin << ", load " << i + 1;
        }

        const auto started = juce::Time::getMillisecondCounterHiRes();

        // The editor's size is the last one reported; the window takes it.
        juce::Image shot;
        std::pair<double, double> size;
        const bool drawn = waitUntil ([&]
        {
            const auto sizes = rig.notifications->sizes();
            size = sizes.empty() ? std::pair { load.width, load.height } : sizes.back();
            return drawnAt (rig, { (int) size.first, (int) size.second }, before, c.maxBlack, shot);
        }, 30000);

        saveScreenshot (shot, std::string ("editor-") + c.name);
        ASSERT_TRUE (drawn) << c.name << ": window " << sceneWindow (rig).value_or (juce::Rectangle<int>()).toString()
                            << ", editor " << size.first << " x " << size.second
                            << ", most common colour covers " << dominantColourShare (shot) << ", black " << blackShare (shot)
                            << ", changed " << changedShare (before, sceneWindow (rig).value_or (juce::Rectangle<int>()), shot) << "\n" << rig.log();
        std::printf ("%s drawn %.1f s after the load\n", c.name, (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0);
    }

    INSTANTIATE_TEST_SUITE_P (Plugins, EditorDrawn,
                              ::testing::Values (DrawnCase { "EffectVST3", effectVst3 },
                                                 DrawnCase { "EffectVST3LoadedAgain", effectVst3, 0.2, 3 },
                                                 DrawnCase { "EffectLV2", effectLv2 },
                                                 DrawnCase { "X42Fil4", "http://gareus.org/oss/lv2/fil4#stereo", 0.6 }, // a black plot
                                                 DrawnCase { "ZamComp", "urn:zamaudio:ZamComp" },
                                                 DrawnCase { "LspCompressor", "http://lsp-plug.in/plugins/lv2/compressor_stereo" },
                                                 DrawnCase { "CalfReverbGtk2", "http://calf.sourceforge.net/plugins/Reverb" }),
                              [] (const auto& p) { return std::string (p.param.name); });

    //==============================================================================
    struct LoadSizeCase
    {
        const char* name;
        std::string plugin;
        std::optional<juce::Point<int>> size; // the UI's, where it keeps one; none: any but 400 x 300
        double maxBlack = 0.2;
    };

    class LoadNotification : public ::testing::TestWithParam<LoadSizeCase> {};

    // A host application sizes its window from the load notification.
    TEST_P (LoadNotification, CarriesTheSizeTheEditorShowsAt)
    {
        const auto& c = GetParam();
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_TRUE (waitUntil ([&] { return sceneWindow (rig).has_value(); }, 30000)) << rig.log();

        const auto before = wholeScreen();
        const auto load = rig.load (c.plugin);
        ASSERT_EQ (load.error, std::nullopt) << c.plugin;
        const juce::Point<int> notified ((int) load.width, (int) load.height);
        // An LV2 editor is 400 x 300 until its UI is made.
        if (c.size.has_value())
            EXPECT_EQ (notified, *c.size) << "notified " << notified.toString();
        else
            EXPECT_NE (notified, juce::Point<int> (400, 300)) << "notified the size before the UI was made";

        juce::Image shot;
        const bool shown = waitUntil ([&] { return drawnAt (rig, notified, before, c.maxBlack, shot); }, 30000);
        if (shot.isValid())
            saveScreenshot (shot, std::string ("load-size-") + c.name);
        EXPECT_TRUE (shown) << "notified " << notified.toString() << ", window "
                            << sceneWindow (rig).value_or (juce::Rectangle<int>()).toString() << "\n" << rig.log();
        EXPECT_EQ (rig.log().find ("did not settle its size"), std::string::npos) << "sent at the deadline\n" << rig.log();

        // No size of this load went out before its notification, and none corrected it after.
        const auto names = rig.notifications->names();
        const auto loadAt = std::find (names.begin(), names.end(), "load");
        EXPECT_EQ (std::find (names.begin(), loadAt, "size"), loadAt) << "a size notification came before the load's";
        for (const auto& size : rig.notifications->sizes())
            EXPECT_EQ (juce::Point<int> ((int) size.first, (int) size.second), notified)
                << "notified " << notified.toString() << " with the load, then " << size.first << " x " << size.second;
    }

    INSTANTIATE_TEST_SUITE_P (Plugins, LoadNotification,
                              ::testing::Values (LoadSizeCase { "ZamComp", "urn:zamaudio:ZamComp", juce::Point<int> (800, 107) },
                                                 LoadSizeCase { "X42Fil4", "http://gareus.org/oss/lv2/fil4#stereo", std::nullopt, 0.6 }, // a black plot
                                                 LoadSizeCase { "LspCompressor", "http://lsp-plug.in/plugins/lv2/compressor_stereo", std::nullopt },
                                                 LoadSizeCase { "CalfReverbGtk2", "http://calf.sourceforge.net/plugins/Reverb", std::nullopt },
                                                 LoadSizeCase { "EffectLV2", effectLv2, juce::Point<int> (400, 300) }),
                              [] (const auto& p) { return std::string (p.param.name); });

    // Without a display no editor is made, so there is nothing to wait for.
    TEST (LoadNotification, HeadlessIsNotHeldUntilTheDeadline)
    {
        ScopedNoDisplay noDisplay;
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());

        const auto load = rig.load ("urn:zamaudio:ZamComp");
        ASSERT_EQ (load.error, std::nullopt);
        EXPECT_EQ (std::make_pair (load.width, load.height), std::make_pair (0.0, 0.0));
        const auto log = rig.log();
        EXPECT_NE (log.find ("editor: none"), std::string::npos) << log;
        EXPECT_EQ (log.find ("did not settle its size"), std::string::npos) << log;
    }

    //==============================================================================
    class EmbeddedEditor : public ::testing::TestWithParam<std::string> {};

    // The host application's window changes size; the editor's native window must sit where
    // the centring rule puts it, also when only its position changes.
    TEST_P (EmbeddedEditor, FollowsTheHostWindowsResizes)
    {
        ForeignWindow host ({ 30, 30, 640, 480 }, juce::Colours::magenta);
        ASSERT_TRUE (host.isValid());
        ExtensionRig rig ({ { "--embed-window", std::to_string (host.id()) }, true, true });
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (GetParam()).error, std::nullopt);

        for (const auto& hostSize : { juce::Point<int> (640, 480), juce::Point<int> (900, 700), juce::Point<int> (500, 350), juce::Point<int> (420, 330) })
        {
            host.resize (hostSize.x, hostSize.y);
            const auto editor = juce::Rectangle<int> ((hostSize.x - 400) / 2, (hostSize.y - 300) / 2, 400, 300);
            juce::Image shot;
            const bool placed = waitUntil ([&]
            {
                shot = captureScreen (host.area());
                return shot.getWidth() == hostSize.x
                    && fractionNear (shot, editor.reduced (20), effectSlate) > 0.8
                    && fractionNear (shot, editor.withWidth (8).translated (-10, 0), effectSlate) < 0.05
                    && fractionNear (shot, editor.withHeight (8).translated (0, -10), effectSlate) < 0.05
                    // ...and drawn there to its far edges (a moved window repaints what the
                    // move uncovered a moment later)
                    && fractionNear (shot, editor.withTrimmedLeft (editor.getWidth() - 16).withTrimmedTop (30).withTrimmedBottom (40).translated (-4, 0),
                                     juce::Colour (0x5f, 0x8f, 0x8f)) > 0.9;
            }, 30000);
            saveScreenshot (shot, "embedded-" + std::string (GetParam() == effectVst3 ? "vst3-" : "lv2-") + std::to_string (hostSize.x));
            EXPECT_TRUE (placed) << "host " << hostSize.x << " x " << hostSize.y << ": the editor is not at " << editor.toString();
        }
    }

    INSTANTIATE_TEST_SUITE_P (Formats, EmbeddedEditor, ::testing::Values (effectVst3, effectLv2),
                              [] (const auto& p) { return p.param == effectVst3 ? std::string ("VST3") : std::string ("LV2"); });

    //==============================================================================
    struct ResizeCase
    {
        const char* name;
        std::string plugin;
        juce::Point<int> asked, taken;
        bool testEffect = false; // its frame then shows the size it drew at
    };

    class EditorResize : public ::testing::TestWithParam<ResizeCase> {};

    // The reply stays empty; the notification, the window and the picture agree on the size
    // the editor took.
    TEST_P (EditorResize, TakesTheSizeWithinItsLimitsAndReportsIt)
    {
        const auto& c = GetParam();
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_EQ (rig.load (c.plugin).error, std::nullopt);

        // Wait until the editor shows at its own size before asking for another.
        ASSERT_TRUE (waitUntil ([&]
        {
            const auto window = sceneWindow (rig);
            return window && dominantColourShare (captureScreen (*window)) < 0.8;
        }, 30000)) << rig.log();

        const auto before = rig.notifications->count ("size");
        ASSERT_TRUE (rig.client->resizeEditor (c.asked.x, c.asked.y).ok());
        ASSERT_TRUE (rig.notifications->waitFor ([&] (const Notifications& n) { return n.count ("size") > before; }, 30000))
            << "no size notification after the request";

        // The editor may settle over more than one notification (a plug-in answering a resize
        // with its own); the last one counts.
        juce::Image shot;
        const bool agreed = waitUntil ([&]
        {
            const auto last = rig.notifications->sizes().back();
            const auto window = sceneWindow (rig);

            if (last != std::pair<double, double> (c.taken.x, c.taken.y) || ! window || window->getWidth() != c.taken.x || window->getHeight() != c.taken.y)
                return false;

            shot = captureScreen (*window);

            // The test effect draws a 24-pixel frame around slate: both where the size puts them.
            if (c.testEffect)
                return fractionNear (shot, shot.getBounds().reduced (30), effectSlate) > 0.9
                    && fractionNear (shot, shot.getBounds().removeFromRight (12).withTrimmedBottom (40), juce::Colour (0x5f, 0x8f, 0x8f)) > 0.9
                    && fractionNear (shot, shot.getBounds().removeFromBottom (10).withTrimmedRight (40).withTrimmedLeft (200), juce::Colour (0x5f, 0x8f, 0x8f)) > 0.9;

            return dominantColourShare (shot) < 0.8;
        }, 30000);
        saveScreenshot (shot, std::string ("resize-") + c.name);
        const auto last = rig.notifications->sizes().back();
        EXPECT_TRUE (agreed) << c.name << ": notified " << last.first << " x " << last.second << ", window "
                             << sceneWindow (rig).value_or (juce::Rectangle<int>()).toString();
    }

    INSTANTIATE_TEST_SUITE_P (Table, EditorResize, ::testing::Values (
        ResizeCase { "VST3WithinLimits", effectVst3, { 500, 380 }, { 500, 380 }, true },
        ResizeCase { "VST3BeyondLimits", effectVst3, { 1000, 1000 }, { 800, 600 }, true },
        ResizeCase { "LV2Resizable", effectLv2, { 500, 380 }, { 500, 380 }, true },
        ResizeCase { "FixedSizeLV2", "urn:zamaudio:ZamComp", { 500, 200 }, { 800, 107 } }),
        [] (const auto& p) { return std::string (p.param.name); });
}

namespace
{
    // A plug-in without an editor of its own (mda Overdrive): a plain one of ours when asked
    // for, which counts as its editor; nothing otherwise.
    TEST (GenericEditor, ShowsTheParametersOfAPlugInWithoutEditorOnlyWhenAskedFor)
    {
        for (const bool asked : { false, true })
        {
            ExtensionRig::Options options;
            if (asked)
                options.arguments = { "--generic-editor" };

            ExtensionRig rig (options);
            ASSERT_TRUE (rig.ready());
            const auto load = rig.load ("http://drobilla.net/plugins/mda/Overdrive");
            ASSERT_EQ (load.error, std::nullopt);

            if (! asked)
            {
                EXPECT_EQ (load.width, 0.0) << "no editor unless asked for";
                continue;
            }

            EXPECT_GT (load.width, 0.0);
            EXPECT_GT (load.height, 0.0);

            juce::Image shot;
            const bool drawn = waitUntil ([&]
            {
                const auto window = sceneWindow (rig);
                if (! window || window->getWidth() != (int) load.width || window->getHeight() != (int) load.height)
                    return false;
                shot = captureScreen (*window);
                return dominantColourShare (shot) < 0.8;
            }, 30000);
            saveScreenshot (shot, "editor-generic-mda-overdrive");
            EXPECT_TRUE (drawn) << "most common colour covers " << dominantColourShare (shot);
        }
    }
}

namespace
{
    // JUCE ticks a window at the display's refresh rate to find what to draw. With nothing to
    // draw the scene must let the process sleep, and a change after that must still be drawn.
    TEST (SceneAtRest, LetsTheProcessSleepAndStillDrawsWhatChanges)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_TRUE (waitUntil ([&] { return sceneWindow (rig).has_value(); }, 30000)) << rig.log();

        // The extension's own timers wake its message thread about ten times a second; with the
        // display's tick it woke nearly 40 times a second here.
        const auto pid = rig.process->pid();
        double rate = 0;
        EXPECT_TRUE (waitUntil ([&] { return (rate = wakeUpsPerSecond (pid, pid)) < 20; }, 20000))
            << "the message thread still wakes " << rate << " times a second with nothing to draw";
        std::printf ("at rest, the message thread wakes %.1f times a second\n", rate);

        const auto before = wholeScreen();
        const auto load = rig.load (effectVst3);
        ASSERT_EQ (load.error, std::nullopt);
        juce::Image shot;
        EXPECT_TRUE (waitUntil ([&] { return drawnAt (rig, { (int) load.width, (int) load.height }, before, 0.2, shot); }, 30000))
            << "the editor loaded after a time at rest was not drawn";
        if (shot.isValid())
            saveScreenshot (shot, "editor-after-rest");
    }
}

namespace
{
    /** JUCE's timer thread of the process, once it has one (0 if none comes). */
    pid_t timerThreadOf (pid_t pid)
    {
        pid_t timer = 0;
        waitUntil ([&] { return (timer = threadNamed (pid, "JUCE Timer")) != 0; }, 10000);
        return timer;
    }

    // Idle and headless, only the audio thread has work each period. JUCE's timer thread woke at
    // least ten times a second to keep a rough clock fresh, and twice more for each of the watch
    // on the audio thread's four checks a second (about 25 times a second in all here); each
    // check woke the message thread too (7 times a second with them, 3 without). The graph's
    // timer for freeing what the audio thread let go ran twice a second with nothing to free:
    // JUCE's timer thread woke 9 to 12 times a second with it, 6 without (over 3 s, since the
    // timers' phases make one second's count swing).
    TEST (EngineAtRest, LetsTheMessageAndTimerThreadsSleep)
    {
        ScopedNoDisplay noDisplay;
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());

        const auto pid = rig.process->pid();
        const auto timer = timerThreadOf (pid);
        ASSERT_NE (timer, 0);
        double timerRate = 0, messageRate = 0;
        EXPECT_TRUE (waitUntil ([&] { return (timerRate = wakeUpsPerSecond (pid, timer, 3.0)) < 8; }, 20000))
            << "JUCE's timer thread still wakes " << timerRate << " times a second in an idle engine";
        EXPECT_TRUE (waitUntil ([&] { return (messageRate = wakeUpsPerSecond (pid, pid)) < 5; }, 20000))
            << "the message thread still wakes " << messageRate << " times a second in an idle engine";
        std::printf ("idle, JUCE's timer thread wakes %.1f times a second, the message thread %.1f\n", timerRate, messageRate);
    }
}

namespace
{
    // An LV2 editor is served 30 times a second. Through a juce::Timer each tick woke JUCE's
    // timer thread twice more (about 107 wake-ups a second with x42's EQ shown, 14 without).
    TEST (LV2EditorShown, ItsTicksLeaveJucesTimerThreadAsleep)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_TRUE (waitUntil ([&] { return sceneWindow (rig).has_value(); }, 30000)) << rig.log();

        const auto before = wholeScreen();
        const auto load = rig.load ("http://gareus.org/oss/lv2/fil4#stereo");
        ASSERT_EQ (load.error, std::nullopt);
        juce::Image shot;
        ASSERT_TRUE (waitUntil ([&] { return drawnAt (rig, { (int) load.width, (int) load.height }, before, 0.6, shot); }, 30000))
            << "the editor was not drawn\n" << rig.log();

        const auto pid = rig.process->pid();
        const auto timer = timerThreadOf (pid);
        ASSERT_NE (timer, 0);
        double timerRate = 0, messageRate = 0;
        EXPECT_TRUE (waitUntil ([&] { return (timerRate = wakeUpsPerSecond (pid, timer)) < 30; }, 20000))
            << "JUCE's timer thread wakes " << timerRate << " times a second with an LV2 editor shown";
        messageRate = wakeUpsPerSecond (pid, pid);
        // The ticks still come: the message thread wakes for each.
        EXPECT_GT (messageRate, 20) << "the editor's ticks stopped";
        std::printf ("LV2 editor shown: JUCE's timer thread wakes %.1f times a second, the message thread %.1f\n", timerRate, messageRate);
    }
}

namespace
{
    // x42's scope greets the plug-in while its UI is made; the plug-in answers with the
    // scope's settings (gain, offsets) once, and then sends the audio. Without that answer
    // the scope is left without its settings and draws no trace in its field.
    TEST (LV2EditorShown, GetsWhatThePlugInSentWhileItWasMadeAndShowsTheAudio)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_TRUE (waitUntil ([&] { return sceneWindow (rig).has_value(); }, 30000)) << rig.log();

        const auto load = rig.load ("http://gareus.org/oss/lv2/sisco#Mono");
        ASSERT_EQ (load.error, std::nullopt);
        SinePusher pusher (rig.client->engine(), 0.5f, 440.0);

        // The trace is pure green on black; the field is the left 640 x 200.
        auto tracePixels = [] (const juce::Image& shot)
        {
            int n = 0;
            for (int y = 0; y < std::min (200, shot.getHeight()); ++y)
                for (int x = 0; x < std::min (630, shot.getWidth()); ++x)
                    if (const auto c = shot.getPixelAt (x, y); c.getGreen() > 150 && c.getRed() < 100 && c.getBlue() < 100)
                        ++n;
            return n;
        };
        juce::Image shot;
        int trace = 0;
        const bool shown = waitUntil ([&]
        {
            const auto window = sceneWindow (rig);
            if (! window || window->getWidth() != (int) load.width || window->getHeight() != (int) load.height)
                return false;
            shot = captureScreen (*window);
            return (trace = tracePixels (shot)) > 500;
        }, 30000);
        saveScreenshot (shot, "lv2-scope-trace");
        EXPECT_TRUE (shown) << "the scope shows " << trace << " pixels of its trace\n" << rig.log();
    }
}
