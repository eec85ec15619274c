/*
 * Turns the audio graph's current figures into a map keyed by the engine's StatsKeys. Most values
 * come from one getFigures() result; the mute flag and the two output sample counters are asked of
 * the graph afterwards, so they can be slightly newer than the rest.
 */
#include "VantorHost.h"
#include "VantorHostEngineXPC.h"

VantorValue::Map VantorHost::engineStats() const
{
    // Without a graph the map has no keys at all, which a reader can tell from a graph whose
    // figures are zero.
    if (_graph == nullptr)
        return {};

    using K = VantorHostEngineXPC::StatsKeys;
    const auto f = _graph->getFigures();
    return { { K::dspLoad, VantorValue (f.dspLoad) },
             { K::dspLoadPeak, VantorValue (f.dspLoadPeak) },
             { K::xruns, VantorValue ((std::int64_t) f.xruns) },
             { K::pluginLatencySamples, VantorValue ((std::int64_t) f.pluginLatencySamples) },
             { K::remoteInputWaiting, VantorValue (f.remoteInputWaiting) },
             { K::remoteInputDropped, VantorValue (f.remoteInputDropped) },
             { K::remoteInputPadded, VantorValue (f.remoteInputPadded) },
             { K::blocksProcessed, VantorValue (f.blocksProcessed) },
             { K::sampleRate, VantorValue (f.sampleRate) },
             { K::blockSize, VantorValue ((std::int64_t) f.blockSize) },
             { K::deviceRunning, VantorValue (f.deviceRunning) },
             { K::outputMuted, VantorValue (_graph->isOutputMuted()) },
             { K::outputNonFiniteSamples, VantorValue ((std::int64_t) _graph->getNumNonFiniteOutputSamples()) },
             { K::outputLimitedSamples, VantorValue ((std::int64_t) _graph->getNumLimitedOutputSamples()) } };
}
