/*
 * Gathers the run's measurements and turns them into a verdict. Memory and descriptor readings
 * build up while the stream runs, the ring's counts are settled into differences when it ends, and
 * the summary then judges everything, prints the table and returns the exit code. The calls must
 * come in that order: the summary reads what the earlier ones stored. It also expects the loads
 * and the checker to have stopped, since it walks the window list without its lock.
 */
#include "SoakReport.h"

#include "SoakLoads.h"

#include <cstdio>
#include <cstdlib>

namespace vantor::soak
{
    using K = VantorHostEngineXPC::StatsKeys;

    void SoakReport::sample (double t)
    {
        const auto rssNow = residentKiB (c.process->pid());
        const auto fdsNow = openDescriptors (c.process->pid());
        // Either reading is -1 when /proc could not be read. The pair is dropped then, so that
        // memory and descriptors keep the same number of samples.
        if (rssNow < 0 || fdsNow < 0)
            return;

        // The start figures come from the first good reading, even during the warm-up; the samples
        // for the fit begin after it.
        if (rssStart < 0)
        {
            rssStart = rssNow;
            fdsStart = fdsNow;
        }

        if (t >= warmUpSeconds)
        {
            rss.push_back ({ t, (double) rssNow });
            fds.push_back ({ t, (double) fdsNow });
        }
    }

    void SoakReport::progress (double t)
    {
        // Xruns are shown as differences from the counts at the start of the check, recorder first
        // and engine second.
        const auto f = c.figuresSoFar();
        std::fprintf (stderr, "soak: %5.0f s  frames checked %lld (in windows %lld)  lost %lld  silent %lld  repeated %lld  clicks %lld  late %lld"
                              "  latency %lld..%lld  xruns %lld/%lld  loads %lld  RSS %.1f MiB  fds %d  error lines %zu\n",
                      t, (long long) f.framesChecked, (long long) f.framesInWindows, (long long) f.lostFrames,
                      (long long) f.silentFrames, (long long) f.repeatedFrames, (long long) f.clicks, (long long) f.lateFrames,
                      (long long) f.minLatency, (long long) f.maxLatency,
                      (long long) (c.recorder->xruns() - xrunsAtStart), (long long) (c.engineXruns.load() - engineXrunsAtStart),
                      (long long) c.loadsDone.load(), (double) residentKiB (c.process->pid()) / 1024.0,
                      openDescriptors (c.process->pid()), log.errorLines().size());
    }

    // The ring's counters run from before the check, so only last minus first belongs to it: 120
    // dropped at first and 150 at last make 30. Without a last reading the ring's differences are
    // 0 and the engine's xruns -1, which marks them as unknown in the table.
    void SoakReport::streamEnded (const VantorValue::Map& first, const std::optional<VantorValue::Map>& last, double checkedSeconds)
    {
        elapsed = checkedSeconds;
        dropped = last ? (std::int64_t) (number (*last, K::remoteInputDropped) - number (first, K::remoteInputDropped)) : 0;
        padded = last ? (std::int64_t) (number (*last, K::remoteInputPadded) - number (first, K::remoteInputPadded)) : 0;
        engineXrunCount = last ? (std::int64_t) number (*last, K::xruns) - engineXrunsAtStart : -1;
        xrunCount = c.recorder->xruns() - xrunsAtStart;
    }

    int SoakReport::summarise (const std::optional<VantorExitStatus>& ended)
    {
        auto& faults = c.faults;
        const double rate = c.recorder->sampleRate();
        // Judges the gaps in the stream against the ring count readings taken during the run.
        const auto verdict = c.checker->verdict (c.ringCounts);
        for (const auto& text : verdict.faults)
            faults.add (text);

        // A block lost here never reached the checker, so the soak cannot vouch for its frames.
        if (c.recorder->overflows() > 0)
            faults.add (std::to_string (c.recorder->overflows()) + " recorded blocks lost in the soak's own ring");
        // Xruns are the machine's (a server without real-time scheduling on a busy machine
        // has them): counted and placed against the windows, not failed on. What they cost
        // the stream is checked above, against the ring's counts.
        std::int64_t xrunsInWindows[SoakLoads::changeKinds] {}, windowFrames[SoakLoads::changeKinds] {};
        // The change number is the index, so it must stay below changeKinds.
        for (const auto& w : c.windows.all)
            windowFrames[w.change] += w.end - w.start;
        // Windows are half open, and the break counts an xrun once even where two windows overlap.
        // Only xruns with a kept position can be placed.
        for (auto at : c.recorder->xrunPositions())
            for (const auto& w : c.windows.all)
                if (at >= w.start && at < w.end)
                {
                    ++xrunsInWindows[w.change];
                    break;
                }
        for (const auto& line : log.errorLines())
            faults.add ("error line: " + line);
        // An empty result means that the process was still running when the wait for its end gave
        // up; a signal or a code other than 0 is a fault as well.
        if (! ended || ended->signalled || ended->code != 0)
            faults.add ("the extension did not end cleanly: " + (ended ? ended->describe() : std::string ("still running")));

        // Only the later half is fitted, so that memory still settling after the warm-up weighs
        // less: of 10 samples the last 5 count, of 7 the last 4.
        const double rssRise = fittedRise (std::vector<Sample> (rss.begin() + (std::ptrdiff_t) (rss.size() / 2), rss.end()));
        const double fdRise = fittedRise (std::vector<Sample> (fds.begin() + (std::ptrdiff_t) (fds.size() / 2), fds.end()));
        // With fewer than four, the half that is fitted holds two samples at most, too few to show
        // a trend.
        if (rss.size() < 4)
            faults.add ("too few memory samples after the warm-up");
        // Only a rise is a fault; a falling fit gives a negative number and passes.
        if (rssRise > rssRiseBoundKiB)
            faults.add ("memory grows: the fit over the second half rises by " + std::to_string ((int) rssRise) + " KiB");
        if (fdRise > fdRiseBound)
            faults.add ("descriptors grow: the fit over the second half rises by " + std::to_string (fdRise));

        const auto& f = c.checker->figures();
        // Copied after the last check has added its fault, so the count in the table, the list at
        // the end and the exit code agree.
        const auto all = faults.all();
        std::printf ("\nSoak summary (%.0f s of checking, %g Hz, %d-frame blocks)\n", elapsed, rate, c.recorder->blockSize());
        // Prints at once and keeps no pointer, so callers may pass temporary strings and reuse the
        // text buffer.
        auto row = [] (const char* name, const std::string& value, const char* bound)
        {
            std::printf ("  %-44s %18s   %s\n", name, value.c_str(), bound);
        };
        auto num = [] (std::int64_t v) { return std::to_string (v); };
        char text[64];
        row ("frames pushed", num (c.framesPushed.load()), "");
        row ("frames recorded and checked", num (f.framesChecked), "outside load windows");
        row ("frames in load windows", num (f.framesInWindows), (num (c.windows.count) + " windows").c_str());
        row ("stream frames played in order", num (f.framesPlayed), "");
        row ("frames lost (events)", num (f.lostFrames) + " (" + num (f.lostEvents) + ")", ("ring dropped " + num (dropped) + ", matched near each gap").c_str());
        row ("frames of silence (events)", num (f.silentFrames) + " (" + num (f.silentEvents) + ")", ("ring padded " + num (padded) + ", matched near each gap").c_str());
        row ("ring count readings", num ((std::int64_t) c.ringCounts.size()), "");
        row ("frames repeated (events)", num (f.repeatedFrames) + " (" + num (f.repeatEvents) + ")", "0");
        row ("samples off every level (clicks)", num (f.clicks), "0");
        row ("push to output, frames (min..max)", num (f.minLatency) + ".." + num (f.maxLatency), "");
        row ("frames late", num (f.lateFrames), "0");
        row ("frames late within 0.5 s after an xrun", num (f.lateAfterXrun), "counted, not failed on");
        row ("xruns (recorder / engine)", num (xrunCount) + " / " + num (engineXrunCount), "counted, not failed on");
        for (int change = 0; change < SoakLoads::changeKinds; ++change)
        {
            // In the order of the cases in SoakLoads::run(); a new kind needs a name here too.
            static const char* const names[] = { "xruns in windows: unload, reload", "xruns in windows: load over the effect",
                                                  "xruns in windows: Debian plug-in and back" };
            std::snprintf (text, sizeof (text), "in %.1f s of windows", (double) windowFrames[change] / rate);
            row (names[change], num (xrunsInWindows[change]), text);
        }
        row ("loads completed", num (c.loadsDone.load()), "");
        row ("state applies", num (c.stateApplies.load()), "");
        row ("requests (parameters, inventory, stats)", num (c.requestsDone.load()), "");
        row ("connections opened and closed", num (c.connectionsOpened.load()), "");
        // The end value is the last sample after the warm-up, or 0.0 if the run was too short to
        // have one.
        std::snprintf (text, sizeof (text), "%.1f -> %.1f MiB", (double) rssStart / 1024.0,
                       rss.empty() ? 0.0 : rss.back().value / 1024.0);
        row ("RSS at start -> end", text, "");
        std::snprintf (text, sizeof (text), "%+.0f KiB", rssRise);
        row ("RSS fitted rise over the second half", text, ("<= " + num ((std::int64_t) rssRiseBoundKiB) + " KiB").c_str());
        row ("descriptors at start -> end", num (fdsStart) + " -> " + (fds.empty() ? "?" : num ((std::int64_t) fds.back().value)), "");
        std::snprintf (text, sizeof (text), "%+.1f", fdRise);
        row ("descriptors fitted rise over the second half", text, "<= 2");
        row ("standard error lines (normal / error)", num ((std::int64_t) log.normalLines().size()) + " / " + num ((std::int64_t) log.errorLines().size()), "0 errors");
        row ("faults", num ((std::int64_t) all.size()), "0");

        // Where the stream broke, beside the nearest xrun.
        const auto xruns = c.recorder->xrunPositions();
        for (const auto& e : c.checker->events())
        {
            // -1 stands for no xrun found. On equal distances the earlier entry stays.
            std::int64_t nearest = -1;
            for (auto at : xruns)
                if (nearest < 0 || std::llabs (at - e.position) < std::llabs (nearest - e.position))
                    nearest = at;

            // At 48000 Hz, an event at 96000 with an xrun at 95520 is 480 frames apart, printed as
            // "10 ms before". Without an xrun the number means nothing and "none" is printed
            // instead.
            const auto apart = (std::int64_t) ((double) std::llabs (nearest - e.position) * 1000.0 / rate);
            const auto where = nearest < 0 ? std::string ("none")
                                           : std::to_string (apart) + " ms " + (nearest <= e.position ? "before" : "after");
            std::printf ("  event: %-7s at %.3f s, %lld frames; nearest xrun %s\n", StreamChecker::describe (e.kind),
                         (double) e.position / rate, (long long) e.frames, where.c_str());
        }

        for (const auto& text : all)
            std::printf ("  FAULT: %s\n", text.c_str());

        std::printf ("%s\n", all.empty() ? "PASS" : "FAIL");
        // runSoak passes this on as the process's exit code, so a single fault fails the soak.
        return all.empty() ? 0 : 1;
    }
}
