#pragma once

#include "BenchTable.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace vantor::bench
{
    /** Prints as usual and keeps each benchmark's best time per iteration over its
        repetitions (on a shared, loaded machine the best is the least disturbed), keyed by the
        benchmark's function name, so a benchmark's main can print ratios against a baseline
        measured in the same run. */
    class BestTimeReporter : public benchmark::ConsoleReporter
    {
    public:
        enum class Clock { cpu, real };

        explicit BestTimeReporter (Clock c = Clock::cpu) : ConsoleReporter (OO_Tabular), clock (c) {}

        void ReportRuns (const std::vector<Run>& runs) override
        {
            for (const auto& run : runs)
            {
                if (run.error_occurred || run.run_type != Run::RT_Iteration)
                    continue;

                const auto t = clock == Clock::cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
                auto [it, added] = times.emplace (run.run_name.function_name, t);

                if (! added && t < it->second)
                    it->second = t;
            }

            ConsoleReporter::ReportRuns (runs);
        }

        /** numerator / denominator, or a negative value when either is missing. */
        double ratio (const std::string& numerator, const std::string& denominator) const
        {
            const auto n = times.find (numerator), d = times.find (denominator);
            return n == times.end() || d == times.end() || d->second <= 0.0 ? -1.0 : n->second / d->second;
        }

        /** Prints "label: R<unit> (note)" when both times exist, and adds the pair to the
            report's table. */
        void printRatio (const char* label, const std::string& numerator, const std::string& denominator,
                         const char* unit, const char* note) const
        {
            if (const auto r = ratio (numerator, denominator); r >= 0.0)
            {
                std::printf ("%s: %.2f%s (%s)\n", label, r, unit, note);
                appendRow ({ label, times.at (numerator), "ns/iter", denominator, times.at (denominator), note });
            }
        }

    private:
        Clock clock;
        std::map<std::string, double> times;
    };

    /** The usual benchmark main with a BestTimeReporter; then prints the caller's ratios. */
    template <typename PrintRatios>
    int runWithRatios (int argc, char** argv, BestTimeReporter::Clock clock, PrintRatios&& printRatios)
    {
        benchmark::Initialize (&argc, argv);

        if (benchmark::ReportUnrecognizedArguments (argc, argv))
            return 1;

        BestTimeReporter reporter (clock);
        benchmark::RunSpecifiedBenchmarks (&reporter);
        benchmark::Shutdown();
        printRatios (reporter);
        return 0;
    }
}
