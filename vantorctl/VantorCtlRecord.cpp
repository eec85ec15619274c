#include "VantorCtlRecord.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace VantorCtl
{
//==============================================================================
namespace
{
    constexpr std::int64_t window = 4096;

    /** Closer than this to the best match, another lag could be the true one. */
    constexpr double ambiguousWithin = 0.05;

    struct Match
    {
        std::int64_t lag = 0;
        double correlation = -2;
        bool periodic = false;   // the input repeats itself: other lags match as well
    };

    double correlationAt (const std::vector<float>& pushed, const std::vector<float>& recorded, std::int64_t start,
                          std::int64_t lag, std::int64_t length)
    {
        double sum = 0, pushedEnergy = 0, recordedEnergy = 0;
        for (std::int64_t j = start; j < start + length; ++j)
        {
            const double p = pushed[(size_t) j], r = recorded[(size_t) (j + lag)];
            sum += p * r;
            pushedEnergy += p * p;
            recordedEnergy += r * r;
        }
        return pushedEnergy > 1e-9 && recordedEnergy > 1e-9 ? sum / std::sqrt (pushedEnergy * recordedEnergy) : -2;
    }

    /** The lag in [from, to] at which recorded[start + lag ...] best matches pushed[start ...].
        Where other lags match the window about as well (a period away, for a periodic input),
        the input is checked for repeating itself that far on over up to `longWindow` frames
        (a steady tone does; changing notes do not), and those lags are compared again over as
        many frames of the recording. */
    Match bestLag (const std::vector<float>& pushed, const std::vector<float>& recorded, std::int64_t start,
                   std::int64_t from, std::int64_t to, std::int64_t longWindow)
    {
        Match best;
        std::vector<double> byLag;
        double pushedEnergy = 0;

        for (std::int64_t j = 0; j < window; ++j)
            pushedEnergy += (double) pushed[(size_t) (start + j)] * pushed[(size_t) (start + j)];

        from = std::max<std::int64_t> (from, -start);
        to = std::min<std::int64_t> (to, (std::int64_t) recorded.size() - window - start - 1);

        if (pushedEnergy <= 1e-9 || from > to)
            return best;

        const float* p = pushed.data() + start;
        double recordedEnergy = 0;
        byLag.assign ((size_t) (to - from + 1), -2.0);

        for (std::int64_t j = 0; j < window; ++j)
            recordedEnergy += (double) recorded[(size_t) (start + from + j)] * recorded[(size_t) (start + from + j)];

        for (auto lag = from; lag <= to; ++lag)
        {
            const float* r = recorded.data() + start + lag;
            double sum = 0;

            for (std::int64_t j = 0; j < window; ++j)
                sum += (double) p[j] * r[j];

            if (recordedEnergy > 1e-9)
            {
                const auto c = sum / std::sqrt (pushedEnergy * recordedEnergy);
                byLag[(size_t) (lag - from)] = c;
                if (c > best.correlation)
                    best = { lag, c };
            }

            // Slide the recorded window's energy by one sample.
            recordedEnergy += (double) r[window] * r[window] - (double) r[0] * r[0];
            recordedEnergy = std::max (0.0, recordedEnergy);
        }

        if (best.correlation <= -2)
            return best;

        // The peaks that match about as well as the best.
        std::vector<std::int64_t> rivals;
        for (size_t i = 0; i < byLag.size(); ++i)
        {
            const bool peak = (i == 0 || byLag[i] > byLag[i - 1]) && (i + 1 == byLag.size() || byLag[i] >= byLag[i + 1]);
            if (peak && byLag[i] > best.correlation - ambiguousWithin)
                rivals.push_back (from + (std::int64_t) i);
        }

        if (rivals.size() <= 1)
            return best;

        // The nearest say enough (a period away, and a few more), and keep the cost down.
        std::sort (rivals.begin(), rivals.end(), [&] (std::int64_t a, std::int64_t b) { return std::abs (a - best.lag) < std::abs (b - best.lag); });
        rivals.resize (std::min<size_t> (rivals.size(), 8));

        for (const auto lag : rivals)
        {
            const auto distance = std::abs (lag - best.lag);
            const auto length = std::min<std::int64_t> (longWindow, (std::int64_t) pushed.size() - start - distance);
            if (distance > 0 && length >= window && correlationAt (pushed, pushed, start, distance, length) > 1.0 - ambiguousWithin)
            {
                best.periodic = true;
                return best;
            }
        }

        auto length = std::min<std::int64_t> (longWindow, (std::int64_t) pushed.size() - start);
        for (const auto lag : rivals)
            length = std::min<std::int64_t> (length, (std::int64_t) recorded.size() - start - lag);

        // A recording cut up by drops and padding may tell them apart no better: then the
        // window's best stands.
        std::int64_t firstLag = best.lag;
        double first = -2, second = -2;
        for (const auto lag : rivals)
        {
            const auto c = length > window ? correlationAt (pushed, recorded, start, lag, length) : -2.0;
            if (c > first)
            {
                second = first;
                first = c;
                firstLag = lag;
            }
            else
            {
                second = std::max (second, c);
            }
        }

        if (first - second >= ambiguousWithin)
            best.lag = firstLag;

        return best;
    }
}

PushDelay measurePushDelay (const std::vector<float>& pushed, const std::vector<float>& recorded,
                            const std::vector<VantorOutputRecorder::BlockTime>& arrivals, const std::vector<PushStamp>& stamps,
                            double sampleRate)
{
    PushDelay result;

    if (stamps.empty() || arrivals.empty() || (std::int64_t) pushed.size() < window || (std::int64_t) recorded.size() < window)
    {
        result.why = "too little audio to line up";
        return result;
    }

    // When the sample at a recorded index arrived: its block's arrival plus its place in it.
    auto arrivalOf = [&] (std::int64_t index)
    {
        auto b = std::upper_bound (arrivals.begin(), arrivals.end(), index,
                                   [] (std::int64_t i, const VantorOutputRecorder::BlockTime& t) { return i < t.firstFrame; });
        if (b != arrivals.begin())
            --b;
        return (double) b->microseconds + (double) (index - b->firstFrame) * 1e6 / sampleRate;
    };

    // The first recorded index that arrived after a moment.
    auto indexAfter = [&] (std::uint64_t microseconds)
    {
        for (const auto& b : arrivals)
            if (b.microseconds >= microseconds)
                return b.firstFrame;
        return arrivals.back().firstFrame;
    };

    // The first frame cannot play before it was sent; a push is at most a few blocks ahead.
    const auto sentAt = indexAfter (stamps.front().microseconds);
    std::int64_t from = sentAt - 4096, to = sentAt + 16384;

    // One lag per second of pushed audio, each searched near the last, so that a later shift
    // (silence padded in, frames dropped) shows as a change of delay.
    std::vector<std::pair<std::int64_t, std::int64_t>> lags;   // pushed frame, lag
    const auto step = std::max<std::int64_t> (window, (std::int64_t) sampleRate);
    int periodic = 0;

    for (std::int64_t start = 0; start + window <= (std::int64_t) pushed.size(); start += step)
    {
        const auto m = bestLag (pushed, recorded, start, from, to, (std::int64_t) sampleRate);

        if (m.correlation < 0.5)
            continue;

        if (m.periodic)
        {
            ++periodic;
            continue;
        }

        lags.emplace_back (start, m.lag);
        from = m.lag - 4096;
        to = m.lag + 4096;
    }

    if (lags.empty())
    {
        result.why = periodic > 0 ? "the input is periodic (a pure tone?): several delays fit it equally well"
                                   : "the output does not resemble the input closely enough (correlation below 0.5)";
        return result;
    }

    result.firstPlayedAt = lags.front().second;
    auto lagFor = [&] (std::int64_t frame)
    {
        auto lag = lags.front().second;
        for (const auto& [start, l] : lags)
            if (start <= frame)
                lag = l;
        return lag;
    };

    for (const auto& s : stamps)
    {
        const auto at = s.firstFrame + lagFor (s.firstFrame);

        if (at < 0 || at >= (std::int64_t) recorded.size())
            continue;

        result.perPush.push_back ((arrivalOf (at) - (double) s.microseconds) * sampleRate / 1e6);
    }

    if (result.perPush.empty())
    {
        result.why = "no push played inside the recording";
        return result;
    }

    // Nothing plays before it is pushed: a line-up that says so is wrong, in part (a shift
    // between two measured points) or as a whole.
    const auto impossible = std::count_if (result.perPush.begin(), result.perPush.end(), [] (double d) { return d < 0; });
    if (4 * impossible > (std::ptrdiff_t) result.perPush.size())
    {
        result.why = "the line-up is ambiguous: it would have the output play before it was pushed";
        result.perPush.clear();
        return result;
    }
    result.perPush.erase (std::remove_if (result.perPush.begin(), result.perPush.end(), [] (double d) { return d < 0; }),
                          result.perPush.end());

    auto sorted = result.perPush;
    std::sort (sorted.begin(), sorted.end());
    result.median = sorted[sorted.size() / 2];
    result.minimum = sorted.front();
    result.maximum = sorted.back();
    result.measured = true;
    return result;
}

Level measureLevel (const std::vector<float>& left, const std::vector<float>& right, std::size_t start, std::size_t count)
{
    Level level;
    const auto end = std::min ({ start + count, left.size(), right.size() });

    if (start >= end)
        return level;

    double sum = 0, peak = 0;

    for (auto i = start; i < end; ++i)
    {
        sum += (double) left[i] * left[i] + (double) right[i] * right[i];
        peak = std::max ({ peak, (double) std::abs (left[i]), (double) std::abs (right[i]) });
    }

    const auto rms = std::sqrt (sum / (2.0 * (double) (end - start)));
    level.rmsDb = rms > 1e-10 ? 20.0 * std::log10 (rms) : -200.0;
    level.peakDb = peak > 1e-10 ? 20.0 * std::log10 (peak) : -200.0;
    return level;
}

std::string formatDb (double db)
{
    if (db <= -199.0)
        return "silent";

    char text[32];
    std::snprintf (text, sizeof (text), "%.1f dBFS", db);
    return text;
}
} // namespace VantorCtl
