#include "VantorAudioGraph.h"
#include "VantorJackDeviceType.h"
#include "VantorRemoteInputCombiner.h"
#include "VantorRemoteInputDeviceType.h"

VantorAudioGraph::Figures VantorAudioGraph::getFigures (bool takePeak)
{
    Figures f;
    f.dspLoad = deviceManager.getCpuUsage();

    if (plugin != nullptr)
        f.pluginLatencySamples = plugin->getLatencySamples();

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        f.sampleRate = device->getCurrentSampleRate();
        f.blockSize = device->getCurrentBufferSizeSamples();
        f.deviceRunning = device->isPlaying();

        // Blocks and the peak come from our JACK device, under the remote input when it is on.
        auto* hardware = device;
        if (auto* combiner = dynamic_cast<VantorRemoteInputCombiner*> (device))
            hardware = &combiner->getHardwareDevice();

        // The combiner counts none of its own: the hardware's xruns are the engine's.
        f.xruns = juce::jmax (0, hardware->getXRunCount());

        if (auto* jack = dynamic_cast<VantorJackDevice*> (hardware))
        {
            f.blocksProcessed = jack->getBlockCount();
            f.dspLoadPeak = takePeak ? jack->takePeakLoad() : jack->getPeakLoad();
        }
    }

    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (auto* remote = dynamic_cast<VantorRemoteInputDeviceType*> (type))
            if (auto ring = remote->getRing())
            {
                f.remoteInputWaiting = ring->getNumWaiting();
                f.remoteInputDropped = ring->getDroppedSamples();
                f.remoteInputPadded = ring->getPaddedSamples();
            }

    return f;
}
