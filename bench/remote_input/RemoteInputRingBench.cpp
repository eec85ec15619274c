// Cost of moving one 256-sample stereo block through the ring (push, then read) against a
// plain memcpy of the same bytes (two channels in, two channels out), in the same run.
// Prints the ratio ring / memcpy (best CPU time of five repetitions each) at the end; the
// aim is within 1.5x.
#include "VantorRemoteInputRing.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{
    constexpr int blockSize = 256;

    struct Buffers
    {
        std::vector<float> inL = std::vector<float> (blockSize, 0.25f), inR = std::vector<float> (blockSize, -0.25f);
        std::vector<float> midL = std::vector<float> (blockSize), midR = midL;
        std::vector<float> outL = std::vector<float> (blockSize), outR = outL;
        const float* ins[2] = { inL.data(), inR.data() };
        float* outs[2] = { outL.data(), outR.data() };
    };
}

static void BM_MemcpySameBytes (benchmark::State& state)
{
    Buffers b;
    constexpr auto bytes = blockSize * sizeof (float);

    for (auto _ : state)
    {
        std::memcpy (b.midL.data(), b.inL.data(), bytes);
        std::memcpy (b.midR.data(), b.inR.data(), bytes);
        benchmark::ClobberMemory();
        std::memcpy (b.outL.data(), b.midL.data(), bytes);
        std::memcpy (b.outR.data(), b.midR.data(), bytes);
        benchmark::DoNotOptimize (b.outs[0]);
        benchmark::ClobberMemory();
    }

    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_MemcpySameBytes)->Repetitions (5);

static void BM_RingPushThenRead (benchmark::State& state)
{
    Buffers b;
    VantorRemoteInputRing ring (192000);

    for (auto _ : state)
    {
        ring.push (b.ins, blockSize, 48000.0);
        ring.read (b.outs, blockSize);
        benchmark::DoNotOptimize (b.outs[0]);
        benchmark::ClobberMemory();
    }

    if (b.outL[0] != 0.25f || b.outR[blockSize - 1] != -0.25f)
        state.SkipWithError ("the ring did not return what was pushed");

    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_RingPushThenRead)->Repetitions (5);

namespace
{
    /** Prints as usual and keeps each benchmark's best CPU time per iteration over its
        repetitions: on a shared, loaded machine the best is the least disturbed. */
    class RatioReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns (const std::vector<Run>& runs) override
        {
            for (const auto& run : runs)
                if (! run.error_occurred && run.run_type == Run::RT_Iteration)
                {
                    const auto t = run.GetAdjustedCPUTime();
                    auto [it, added] = times.emplace (run.run_name.function_name, t);

                    if (! added && t < it->second)
                        it->second = t;
                }

            ConsoleReporter::ReportRuns (runs);
        }

        std::map<std::string, double> times;
    };
}

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    const auto ring = reporter.times.find ("BM_RingPushThenRead");
    const auto copy = reporter.times.find ("BM_MemcpySameBytes");

    if (ring != reporter.times.end() && copy != reporter.times.end() && copy->second > 0.0)
        std::printf ("ring push+read / memcpy of the same bytes: %.2fx (target: within 1.5x)\n",
                     ring->second / copy->second);

    return 0;
}
