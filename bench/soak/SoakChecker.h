#pragma once

/*  The soak's signal and the checker of what comes back.

    Every pushed frame carries its own number: the left channel holds its low 12 bits, the right
    channel the next 12, each as one of 4096 evenly spaced levels in (-amplitude, amplitude).
    No level is near zero, so silence (what the ring plays when it runs dry) is told apart from
    any frame. After a linear gain the checker reads the number back and sees, per recorded
    frame, whether the stream went on by one (clean), skipped ahead (lost frames), stood still or
    went back (repeated frames), paused in silence (padding), or held a value that is no level
    at all (a click: a sample that the path changed). The numbers repeat every 2^24 frames
    (5.8 minutes at 48 kHz); the checker unwraps them, since no jump is that long.

    Tolerances: a sample decodes when it lies within a quarter of a level's spacing of a level
    (1/8192 of the scaled amplitude), which leaves room for a gain that is off by up to 1e-4
    relative; both channels below silenceThreshold make a silent frame.

    Windows: while a load replaces the graph, or no plug-in (or another one) plays, anything
    may come out. Frames inside a window are not checked; the first frame after it starts a
    new run, which must still be later than the last frame before it (nothing ever plays twice).

    Fades: a sender that leaves audio out after a gap may fade the first frames after it in
    (Settings::fadeFrames long, linearly from silence). Then the frames after a silent run are
    held until eight of them in a row decode to consecutive numbers; the frames before those
    stand for the numbers just before them, and each must lie within the fade's envelope
    (the first few may have been quiet enough to pass for silence, which the envelope allows
    for): one louder is a click, a step that the fade should have ramped. A gap that ends
    without a fade is no fault (the sender may not have known of it).

    Lateness: given the time each frame was pushed (on the recorder's clock), a frame that plays
    more than lateBound frames after its push is late, unless an xrun came shortly before it:
    while the server's cycle stalls its clock runs on and nothing is read, which the path cannot
    help.

    One thread uses a checker. It keeps windows, xruns and up to maxGapEvents gaps in lists.
*/

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vantor::soak
{
    struct SignalCode
    {
        static constexpr int bitsPerChannel = 12;
        static constexpr int levels = 1 << bitsPerChannel;
        static constexpr std::int64_t period = std::int64_t (1) << (2 * bitsPerChannel);
        static constexpr float amplitude = 0.8f;

        static float level (int code) noexcept
        {
            return amplitude * ((float) (2 * code + 1) / (float) levels - 1.0f);
        }

        static float left (std::int64_t frame) noexcept  { return level ((int) (frame & (levels - 1))); }
        static float right (std::int64_t frame) noexcept { return level ((int) ((frame >> bitsPerChannel) & (levels - 1))); }

        /** The code of a sample scaled by gain, or -1 when it lies off every level by more
            than a quarter of their spacing. */
        static int decode (float sample, float gain) noexcept
        {
            const double u = ((double) sample / ((double) gain * amplitude) + 1.0) * (levels / 2) - 0.5;
            const double code = std::round (u);

            if (code < 0 || code >= levels || std::abs (u - code) > 0.25)
                return -1;

            return (int) code;
        }
    };

    class StreamChecker
    {
    public:
        struct Settings
        {
            float gain = 0.5f;                  // the path's gain outside windows
            float silenceThreshold = 1.0e-5f;   // a level scaled by 0.5 is at least 9.8e-5
            std::int64_t lateBound = 2816;      // frames from push to output
            std::int64_t xrunGrace = 24000;     // frames after an xrun whose lateness is the xrun's
            std::int64_t accountingMargin = 1024;   // frames around a gap beyond the spans below
            std::int64_t fadeFrames = 0;        // the sender's fade in after a gap; 0: none expected
        };

        /** What the checker saw, outside windows unless named otherwise. */
        struct Figures
        {
            std::int64_t framesChecked = 0;    // recorded frames looked at outside windows
            std::int64_t framesInWindows = 0;
            std::int64_t framesPlayed = 0;     // decoded stream frames outside windows
            std::int64_t lostFrames = 0, lostEvents = 0;
            std::int64_t silentFrames = 0, silentEvents = 0;
            std::int64_t repeatedFrames = 0, repeatEvents = 0;
            std::int64_t clicks = 0;
            std::int64_t lateFrames = 0;
            std::int64_t lateAfterXrun = 0;    // late within xrunGrace after an xrun: not a fault
            std::int64_t minLatency = -1, maxLatency = -1;
            std::int64_t firstFault = -1;      // recording position of the first repeat, click or late frame
            std::int64_t fades = 0, fadedFrames = 0;   // gaps that ended in a fade, and its frames
        };

        /** A gap that ended in a fade: where the fade began in the recording, the stream frame
            it began with, and how many frames it took. */
        struct Fade
        {
            std::int64_t position, firstFrame, frames;
        };

        /** One gap, repeat or click outside windows, for the record (the first maxEvents). */
        struct Event
        {
            enum class Kind { lost, silence, repeat, click, late } kind;
            std::int64_t position, frames;
        };
        static constexpr std::size_t maxEvents = 64, maxGapEvents = 1 << 16;

        /** The ring's own counts over the checked span, and the verdict against them. */
        struct Verdict
        {
            bool pass = false;
            std::vector<std::string> faults;
        };

        /** pushTimeOf: for a stream frame, when it was pushed (recorder clock), or -1 when
            unknown. Empty: lateness is not checked. */
        explicit StreamChecker (Settings s, std::function<std::int64_t (std::int64_t)> pushTimeOf = {})
            : settings (s), pushTime (std::move (pushTimeOf)) {}

        /** Frames at recording positions [start, end) are not checked. Windows must be added
            before process() reaches them, in order of their starts. */
        void addWindow (std::int64_t start, std::int64_t end)
        {
            if (end > start)
                windows.push_back ({ start, end });
        }

        /** An xrun at this recording position; in order, before process() reaches it. */
        void addXrun (std::int64_t position) { xruns.push_back (position); }

        /** Checks count recorded frames starting at recording position `position`, whose first
            frame played at clock time `time` (the same clock as the push times). */
        void process (const float* left, const float* right, int count, std::int64_t position, std::int64_t time)
        {
            for (int i = 0; i < count; ++i)
                frame (left[i], right[i], position + i, time + i);
        }

        /** Checks what is still held after a silent run (call once the recording ends). */
        void flush() { if (! held.empty()) settleHeld(); }

        const Figures& figures() const noexcept { return f; }
        const std::vector<Fade>& fades() const noexcept { return fadeList; }
        const std::vector<Event>& events() const noexcept { return eventList; }

        static const char* describe (typename Event::Kind k) noexcept
        {
            switch (k)
            {
                case Event::Kind::lost:    return "lost";
                case Event::Kind::silence: return "silence";
                case Event::Kind::repeat:  return "repeat";
                case Event::Kind::click:   return "click";
                case Event::Kind::late:    return "late";
            }
            return "";
        }

        /** The ring's running counts, read while the recording went from positionBefore to
            positionAfter (a stats request and its reply). */
        struct RingCount
        {
            std::int64_t positionBefore, positionAfter, dropped, padded;
        };

        /** Every gap outside windows must be one the ring says it made, near where it shows:
            lost frames against the frames its delay bound dropped, from lateBound x 4 before
            the gap (a drop shows when the reader gets there) to just after it; silence against
            the silence it padded with, around the gap (padding shows at once). Gaps whose spans
            of counts overlap are judged together. counts are in order of position. Repeats,
            clicks and late frames always fail. */
        Verdict verdict (const std::vector<RingCount>& counts) const
        {
            Verdict v;
            auto fault = [&v] (std::string text) { v.faults.push_back (std::move (text)); };

            account (Event::Kind::lost, &RingCount::dropped, 4 * settings.lateBound, counts, "lost", "dropped", fault);
            account (Event::Kind::silence, &RingCount::padded, 0, counts, "of silence", "padded", fault);

            if (gaps.size() >= maxGapEvents)
                fault ("more than " + std::to_string (maxGapEvents) + " gaps");
            if (f.repeatedFrames > 0)
                fault (std::to_string (f.repeatedFrames) + " frames repeated (" + std::to_string (f.repeatEvents) + " times)");
            if (f.clicks > 0)
                fault (std::to_string (f.clicks) + " samples off every level (clicks)");
            if (f.lateFrames > 0)
                fault (std::to_string (f.lateFrames) + " frames later than " + std::to_string (settings.lateBound) + " frames after their push");
            if (f.framesPlayed == 0)
                fault ("no stream frame played");

            v.pass = v.faults.empty();
            return v;
        }

        /** The same against totals over the whole check. */
        Verdict verdict (std::int64_t ringDropped, std::int64_t ringPadded) const
        {
            constexpr auto lowest = std::numeric_limits<std::int64_t>::min(), highest = std::numeric_limits<std::int64_t>::max();
            return verdict ({ { lowest, lowest, 0, 0 }, { highest, highest, ringDropped, ringPadded } });
        }

    private:
        struct Window { std::int64_t start, end; };

        bool inWindow (std::int64_t position)
        {
            while (nextWindow < windows.size() && windows[nextWindow].end <= position)
                ++nextWindow;

            return nextWindow < windows.size() && windows[nextWindow].start <= position;
        }

        /** Starts an event, or lengthens the one just started when it continues it. */
        void note (typename Event::Kind kind, std::int64_t position, std::int64_t frames)
        {
            if (! eventList.empty() && eventList.back().kind == kind && kind != Event::Kind::lost
                && eventList.back().position + eventList.back().frames == position)
                eventList.back().frames += frames;
            else if (eventList.size() < maxEvents)
                eventList.push_back ({ kind, position, frames });
        }

        template <typename Fault>
        void account (typename Event::Kind kind, std::int64_t RingCount::*counter, std::int64_t lead,
                      const std::vector<RingCount>& counts, const char* what, const char* ringDid, Fault&& fault) const
        {
            if (counts.empty())
                return;

            const auto margin = settings.accountingMargin;
            const auto last = counts.size() - 1;
            std::size_t groupFrom = 0, groupTo = 0;
            std::int64_t observed = 0, firstAt = 0, lastAt = 0;

            auto judge = [&]
            {
                const auto made = counts[groupTo].*counter - counts[groupFrom].*counter;
                if (observed > made)
                    fault (std::to_string (observed) + " frames " + what + " at recording frames " + std::to_string (firstAt) + ".."
                           + std::to_string (lastAt) + " but the ring " + ringDid + " only " + std::to_string (made) + " around them");
            };

            for (const auto& g : gaps)
            {
                if (g.kind != kind)
                    continue;

                const auto start = g.position - lead - margin, end = g.position + g.frames + margin;
                std::size_t from = 0, to = last;
                while (from < last && counts[from + 1].positionAfter <= start)
                    ++from;
                for (std::size_t i = from; i <= last; ++i)
                    if (counts[i].positionBefore >= end)
                    {
                        to = i;
                        break;
                    }

                if (observed > 0 && from < groupTo)
                {
                    groupTo = std::max (groupTo, to);
                }
                else
                {
                    if (observed > 0)
                        judge();
                    groupFrom = from;
                    groupTo = to;
                    observed = 0;
                    firstAt = g.position;
                }

                observed += g.frames;
                lastAt = g.position;
            }

            if (observed > 0)
                judge();
        }

        void gap (typename Event::Kind kind, std::int64_t position, std::int64_t frames)
        {
            note (kind, position, frames);

            if (kind == Event::Kind::silence && ! gaps.empty() && gaps.back().kind == kind
                && gaps.back().position + gaps.back().frames == position)
                gaps.back().frames += frames;
            else if (gaps.size() < maxGapEvents)
                gaps.push_back ({ kind, position, frames });
        }

        void noteFault (std::int64_t position)
        {
            if (f.firstFault < 0)
                f.firstFault = position;
        }

        void frame (float l, float r, std::int64_t position, std::int64_t time)
        {
            if (inWindow (position))
            {
                if (! held.empty())
                    settleHeld();
                ++f.framesInWindows;
                afterWindow = true;
                silentRun = 0;
                return;
            }

            ++f.framesChecked;

            if (std::abs (l) < settings.silenceThreshold && std::abs (r) < settings.silenceThreshold)
            {
                if (! held.empty())
                    settleHeld();
                if (silentRun++ == 0)
                    ++f.silentEvents;
                ++f.silentFrames;
                gap (Event::Kind::silence, position, 1);
                return;
            }

            if (settings.fadeFrames > 0 && (silentRun > 0 || ! held.empty()))
            {
                silentRun = 0;
                hold (l, r, position, time);
                return;
            }

            silentRun = 0;
            decoded (l, r, position, time);
        }

        /** A frame after a silent run, held until the stream is found again. */
        void hold (float l, float r, std::int64_t position, std::int64_t time)
        {
            held.push_back ({ l, r, position, time });
            const int low = SignalCode::decode (l, settings.gain), high = SignalCode::decode (r, settings.gain);
            const std::int64_t n = low >= 0 && high >= 0 ? unwrap ((std::int64_t) high << SignalCode::bitsPerChannel | low) : -1;

            if (n < 0 || runLength == 0 || n != runLast + 1)
            {
                runLength = n < 0 ? 0 : 1;
                runStart = held.size() - 1;
            }
            else
            {
                ++runLength;
            }
            runLast = n;

            constexpr std::int64_t settled = 8;
            if (runLength >= settled)
                settle (runStart);
            else if ((std::int64_t) held.size() > 4 * settings.fadeFrames + 64)
                settle (held.size());   // no stream to be found: judge what is held as it is
        }

        /** Held frames cut short: the stream read again where they end in a run of numbers. */
        void settleHeld() { settle (runLength >= 2 ? runStart : held.size()); }

        /** The first `faded` held frames were the fade; from there on the stream is read again
            (none of it when faded is everything held). */
        void settle (std::size_t faded)
        {
            auto frames = std::move (held);
            held.clear();
            runLength = 0;

            // Frames quiet enough to pass for silence may have begun the fade.
            const double scale = (double) settings.gain * SignalCode::amplitude;
            const double hidden = std::ceil ((double) settings.fadeFrames * settings.silenceThreshold * SignalCode::levels / scale);
            std::int64_t firstNumber = -1;
            if (faded < frames.size())
            {
                const int low = SignalCode::decode (frames[faded].l, settings.gain), high = SignalCode::decode (frames[faded].r, settings.gain);
                firstNumber = unwrap ((std::int64_t) high << SignalCode::bitsPerChannel | low) - (std::int64_t) faded;
            }

            for (std::size_t j = 0; j < faded; ++j)
            {
                const auto& h = frames[j];
                const double bound = scale * std::min (1.0, ((double) j + 1.0 + hidden) / (double) settings.fadeFrames) * (1.0 + 1e-3);
                if (std::abs (h.l) > bound || std::abs (h.r) > bound || (std::int64_t) j >= settings.fadeFrames)
                {
                    ++f.clicks;
                    noteFault (h.position);
                    note (Event::Kind::click, h.position, 1);
                }
            }

            if (faded > 0)
            {
                ++f.fades;
                f.fadedFrames += (std::int64_t) faded;
                fadeList.push_back ({ frames.front().position, firstNumber, (std::int64_t) faded });
            }

            // The fade's frames stand for the numbers before the first one read again.
            if (firstNumber >= 0)
                for (std::size_t j = 0; j < faded; ++j)
                    played (firstNumber + (std::int64_t) j, frames[j].position, frames[j].time);

            for (std::size_t j = faded; j < frames.size(); ++j)
                decoded (frames[j].l, frames[j].r, frames[j].position, frames[j].time);
        }

        void decoded (float l, float r, std::int64_t position, std::int64_t time)
        {
            const int low = SignalCode::decode (l, settings.gain), high = SignalCode::decode (r, settings.gain);

            if (low < 0 || high < 0)
            {
                // It stands for one frame whose samples were changed, not for a lost one.
                ++f.clicks;
                noteFault (position);
                note (Event::Kind::click, position, 1);
                if (last >= 0)
                    ++last;
                return;
            }

            const std::int64_t code = (std::int64_t) high << SignalCode::bitsPerChannel | low;
            played (unwrap (code), position, time);
        }

        /** Stream frame n played at this recording position and time. */
        void played (std::int64_t n, std::int64_t position, std::int64_t time)
        {
            ++f.framesPlayed;

            if (last >= 0)
            {
                if (n <= last)
                {
                    ++f.repeatedFrames;
                    if (! inRepeat)
                        ++f.repeatEvents;
                    inRepeat = true;
                    noteFault (position);
                    note (Event::Kind::repeat, position, 1);
                }
                else if (n > last + 1 && ! afterWindow)
                {
                    f.lostFrames += n - last - 1;
                    ++f.lostEvents;
                    gap (Event::Kind::lost, position, n - last - 1);
                }
            }

            if (n > last)
                inRepeat = false;

            afterWindow = false;
            last = std::max (last, n);

            if (pushTime)
                if (const auto pushed = pushTime (n); pushed >= 0)
                {
                    const auto latency = time - pushed;
                    f.minLatency = f.minLatency < 0 ? latency : std::min (f.minLatency, latency);
                    f.maxLatency = std::max (f.maxLatency, latency);

                    if (latency > settings.lateBound && afterXrun (position))
                        ++f.lateAfterXrun;
                    else if (latency > settings.lateBound)
                    {
                        ++f.lateFrames;
                        noteFault (position);
                        note (Event::Kind::late, position, 1);
                    }
                }
        }

        bool afterXrun (std::int64_t position)
        {
            while (nextXrun < xruns.size() && xruns[nextXrun] + settings.xrunGrace <= position)
                ++nextXrun;

            return nextXrun < xruns.size() && xruns[nextXrun] <= position;
        }

        /** The frame number nearest after the last one whose low 24 bits are code. */
        std::int64_t unwrap (std::int64_t code) const noexcept
        {
            if (last < 0)
                return code;

            const auto base = last;
            auto n = (base & ~(SignalCode::period - 1)) | code;

            if (n < base - SignalCode::period / 2)
                n += SignalCode::period;
            else if (n > base + SignalCode::period / 2)
                n -= SignalCode::period;

            return n;
        }

        Settings settings;
        std::function<std::int64_t (std::int64_t)> pushTime;
        std::vector<Window> windows;
        std::size_t nextWindow = 0;
        std::vector<std::int64_t> xruns;
        std::size_t nextXrun = 0;
        Figures f;
        std::vector<Event> eventList, gaps;
        std::int64_t last = -1;
        std::int64_t silentRun = 0;
        struct Held { float l, r; std::int64_t position, time; };
        std::vector<Held> held;
        std::size_t runStart = 0;
        std::int64_t runLength = 0, runLast = -1;
        std::vector<Fade> fadeList;
        bool afterWindow = false, inRepeat = false;
    };
}
