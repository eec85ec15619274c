// Cost of moving one 256-sample stereo block through the ring (push, then read) against a
// plain memcpy of the same bytes (two channels in, two channels out), in the same run.
// Prints the ratio ring / memcpy (best CPU time of five repetitions each) at the end; the
// aim is within 1.5x.
#include "VantorRemoteInputRing.h"

#include "BestTimeReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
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

int main (int argc, char** argv)
{
    using namespace vantor::bench;
    return runWithRatios (argc, argv, BestTimeReporter::Clock::cpu, [] (const BestTimeReporter& r)
    {
        r.printRatio ("ring push+read / memcpy of the same bytes", "BM_RingPushThenRead", "BM_MemcpySameBytes",
                      "x", "target: within 1.5x");
    });
}
