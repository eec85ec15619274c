/*  The process thread and the control thread share only atomics.

    stop() clears the callback and then waits while inProcess is set. process() sets
    inProcess before it loads the callback (both sequentially consistent), so once stop() has
    seen inProcess clear after its exchange, no block can still be using the old callback and
    none will start with it: audioDeviceStopped never overlaps a block.

    The active port lists and the channel pointer arrays are sized in the constructor and
    rewritten only while the client is deactivated (open and close), when JACK does not call
    process().

    After the server shut down, the client is a zombie that only jack_client_close may touch.
*/

#include "VantorJackDeviceType.h"

#include <chrono>
#include <cstdlib>
#include <pthread.h>
#include <thread>

namespace
{
    constexpr const char* scanClientName = "vantor-host-scan";

    struct PortList
    {
        explicit PortList (const char** p) : ports (p) {}
        ~PortList() { if (ports != nullptr) jack_free (ports); }
        PortList (const PortList&) = delete;
        PortList& operator= (const PortList&) = delete;

        const char** ports;
    };

    /** Audio ports of every client, the ports that take audio in (or give it out). */
    PortList listPorts (jack_client_t* client, bool inputs)
    {
        return PortList (jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                         inputs ? JackPortIsInput : JackPortIsOutput));
    }

    juce::String clientOf (const char* portName)
    {
        return juce::String::fromUTF8 (portName).upToFirstOccurrenceOf (":", false, false);
    }
}

//==============================================================================
VantorJackDeviceType::VantorJackDeviceType()
    : juce::AudioIODeviceType (typeName),
      notifyListeners (std::make_shared<std::function<void()>> ([this] { callDeviceChangeListeners(); }))
{
}

VantorJackDeviceType::~VantorJackDeviceType()
{
    notifyListeners.reset();

    if (scanClient != nullptr)
        jack_client_close (scanClient);
}

jack_client_t* VantorJackDeviceType::clientForScans()
{
    const char* named = std::getenv ("JACK_DEFAULT_SERVER");
    const std::string serverNow = named != nullptr ? named : "";

    // A client whose server went away is a zombie: only closing it is allowed. One on a server
    // that is no longer the default would list the wrong devices.
    if (scanClient != nullptr && (scanServerGone.load() || scanServer != serverNow))
    {
        jack_client_close (scanClient);
        scanClient = nullptr;
    }

    if (scanClient == nullptr)
    {
        jack_status_t status {};
        scanClient = jack_client_open (scanClientName, JackNoStartServer, &status);

        if (scanClient != nullptr)
        {
            scanServer = serverNow;
            scanServerGone.store (false);
            jack_on_shutdown (scanClient, [] (void* gone) { static_cast<std::atomic<bool>*> (gone)->store (true); },
                              &scanServerGone);
        }
    }

    return scanClient;
}

void VantorJackDeviceType::scanForDevices()
{
    inputNames.clear();
    outputNames.clear();

    auto* client = clientForScans();

    if (client == nullptr)
        return;

    // A client whose ports give out audio is an input device, one that takes it an output.
    for (const bool takesAudio : { false, true })
    {
        const auto list = listPorts (client, takesAudio);
        auto& names = takesAudio ? outputNames : inputNames;

        for (auto** port = list.ports; port != nullptr && *port != nullptr; ++port)
        {
            const auto owner = clientOf (*port);

            if (owner != clientName)
                names.addIfNotAlreadyThere (owner);
        }
    }

    closeScanClientBesideDevice();
}

juce::StringArray VantorJackDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? inputNames : outputNames;
}

int VantorJackDeviceType::getDefaultDeviceIndex (bool) const   { return 0; }

int VantorJackDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (auto* jackDevice = dynamic_cast<VantorJackDevice*> (device))
        return asInput ? inputNames.indexOf (jackDevice->inputName)
                       : outputNames.indexOf (jackDevice->outputName);

    return -1;
}

bool VantorJackDeviceType::hasSeparateInputsAndOutputs() const   { return true; }

juce::AudioIODevice* VantorJackDeviceType::createDevice (const juce::String& outputDeviceName,
                                                         const juce::String& inputDeviceName)
{
    if (! inputNames.contains (inputDeviceName) && ! outputNames.contains (outputDeviceName))
        return nullptr;

    auto* device = new VantorJackDevice (inputDeviceName, outputDeviceName, notifyListeners);
    device->liveToken = std::make_shared<int> (0);
    liveDevice = device->liveToken;
    closeScanClientBesideDevice();
    return device;
}

void VantorJackDeviceType::closeScanClientBesideDevice()
{
    // With a device's client open the server's tables stay mapped, so a scan client is cheap to
    // open and close; closed here, it is never the last client of the process to go (a close
    // that once blocked forever inside JACK's library at an engine's end).
    if (scanClient != nullptr && ! liveDevice.expired())
    {
        jack_client_close (scanClient);
        scanClient = nullptr;
    }
}

void VantorJackDeviceType::replaceJuceJackType (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    for (int i = 0; i < types.size(); ++i)
    {
        if (types[i]->getTypeName() == typeName)
        {
            types.set (i, new VantorJackDeviceType(), true);
            return;
        }
    }

    types.add (new VantorJackDeviceType());
}

//==============================================================================
VantorJackDevice::VantorJackDevice (const juce::String& inputDeviceName,
                                    const juce::String& outputDeviceName,
                                    std::weak_ptr<std::function<void()>> notify)
    : juce::AudioIODevice (outputDeviceName.isNotEmpty() ? outputDeviceName : inputDeviceName,
                           VantorJackDeviceType::typeName),
      inputName (inputDeviceName),
      outputName (outputDeviceName),
      notifyListeners (std::move (notify))
{
    jack_status_t status {};
    client = jack_client_open (VantorJackDeviceType::clientName, JackNoStartServer, &status);

    if (client == nullptr)
    {
        lastError = "No JACK client running";
        return;
    }

    // Registration order is the channel order: device channel c is port c + 1 for good.
    const auto registerPorts = [this] (int count, const char* prefix, unsigned long flags, std::vector<jack_port_t*>& ports)
    {
        for (int i = 0; i < count; ++i)
        {
            const auto portName = juce::String (prefix) + juce::String (i + 1);
            ports.push_back (jack_port_register (client, portName.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, flags, 0));
        }
    };

    registerPorts (getInputChannelNames().size(), "in_", JackPortIsInput, inputPorts);
    registerPorts (getOutputChannelNames().size(), "out_", JackPortIsOutput, outputPorts);

    activeInputPorts.reserve (inputPorts.size());
    activeOutputPorts.reserve (outputPorts.size());
    inputData.resize (inputPorts.size(), nullptr);
    outputData.resize (outputPorts.size(), nullptr);

    // JACK's threads in this client; the process thread renames itself at its first block.
    jack_set_thread_init_callback (client, [] (void*) { pthread_setname_np (pthread_self(), "vantor-jack"); }, nullptr);
    jack_set_process_callback (client, processCallback, this);
    jack_set_xrun_callback (client, xrunCallback, this);
    jack_set_port_connect_callback (client, portConnectCallback, this);
    jack_on_shutdown (client, shutdownCallback, this);
}

VantorJackDevice::~VantorJackDevice()
{
    close();

    // Closing first ends JACK's notifications, which could otherwise post a new update.
    if (client != nullptr)
        jack_client_close (client);

    cancelPendingUpdate();
}

juce::StringArray VantorJackDevice::peerPortNames (const juce::String& peerClient, bool peerInputs) const
{
    juce::StringArray names;

    if (client == nullptr || serverGone || peerClient.isEmpty())
        return names;

    const auto list = listPorts (client, peerInputs);

    for (auto** port = list.ports; port != nullptr && *port != nullptr; ++port)
        if (clientOf (*port) == peerClient)
            names.add (juce::String::fromUTF8 (*port).fromFirstOccurrenceOf (":", false, false));

    return names;
}

juce::StringArray VantorJackDevice::getOutputChannelNames()   { return peerPortNames (outputName, true); }
juce::StringArray VantorJackDevice::getInputChannelNames()    { return peerPortNames (inputName, false); }

juce::Array<double> VantorJackDevice::getAvailableSampleRates()
{
    if (client == nullptr || serverGone)
        return {};

    return { (double) jack_get_sample_rate (client) };
}

juce::Array<int> VantorJackDevice::getAvailableBufferSizes()
{
    if (client == nullptr || serverGone)
        return {};

    return { (int) jack_get_buffer_size (client) };
}

int VantorJackDevice::getDefaultBufferSize()           { return getCurrentBufferSizeSamples(); }

int VantorJackDevice::getCurrentBufferSizeSamples()
{
    return client != nullptr && ! serverGone ? (int) jack_get_buffer_size (client) : 0;
}

double VantorJackDevice::getCurrentSampleRate()
{
    return client != nullptr && ! serverGone ? (double) jack_get_sample_rate (client) : 0.0;
}

juce::String VantorJackDevice::open (const juce::BigInteger& inputChannels,
                                     const juce::BigInteger& outputChannels,
                                     double, int)
{
    close();

    if (client == nullptr || serverGone)
    {
        lastError = "No JACK client running";
        return lastError;
    }

    lastError.clear();
    xruns = 0;

    const auto choose = [] (const juce::BigInteger& wanted, const std::vector<jack_port_t*>& ports,
                            std::vector<jack_port_t*>& active, juce::BigInteger& channels)
    {
        active.clear();
        channels.clear();

        for (size_t i = 0; i < ports.size(); ++i)
        {
            if (wanted[(int) i] && ports[i] != nullptr)
            {
                active.push_back (ports[i]);
                channels.setBit ((int) i);
            }
        }
    };

    choose (inputChannels, inputPorts, activeInputPorts, activeInputChannels);
    choose (outputChannels, outputPorts, activeOutputPorts, activeOutputChannels);
    currentRate = (double) jack_get_sample_rate (client);

    if (jack_activate (client) != 0)
    {
        activeInputPorts.clear();
        activeOutputPorts.clear();
        activeInputChannels.clear();
        activeOutputChannels.clear();
        lastError = "Cannot activate the JACK client";
        return lastError;
    }

    deviceOpen = true;

    // Channel i of the device is patched to the peer's port i, as the user finds it at first.
    const auto inputPeers = peerPortNames (inputName, false);
    const auto outputPeers = peerPortNames (outputName, true);

    for (int i = 0; i < (int) inputPorts.size() && i < inputPeers.size(); ++i)
        if (activeInputChannels[i])
            jack_connect (client, (inputName + ":" + inputPeers[i]).toRawUTF8(), jack_port_name (inputPorts[(size_t) i]));

    for (int i = 0; i < (int) outputPorts.size() && i < outputPeers.size(); ++i)
        if (activeOutputChannels[i])
            jack_connect (client, jack_port_name (outputPorts[(size_t) i]), (outputName + ":" + outputPeers[i]).toRawUTF8());

    connectedPorts = findConnectedPorts();
    return lastError;
}

void VantorJackDevice::close()
{
    stop();

    if (deviceOpen && client != nullptr && ! serverGone)
        jack_deactivate (client);

    deviceOpen = false;
    activeInputPorts.clear();
    activeOutputPorts.clear();
    activeInputChannels.clear();
    activeOutputChannels.clear();
}

bool VantorJackDevice::isOpen()   { return deviceOpen; }

void VantorJackDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (! deviceOpen || newCallback == callback.load())
        return;

    stop();

    if (newCallback == nullptr)
        return;

    newCallback->audioDeviceAboutToStart (this);
    callback = newCallback;
}

void VantorJackDevice::stop()
{
    auto* previous = callback.exchange (nullptr);

    if (previous == nullptr)
        return;

    while (inProcess.load())
        std::this_thread::yield();

    previous->audioDeviceStopped();
}

bool VantorJackDevice::isPlaying()                         { return callback.load() != nullptr; }
juce::String VantorJackDevice::getLastError()              { return lastError; }
int VantorJackDevice::getCurrentBitDepth()                 { return 32; }
juce::BigInteger VantorJackDevice::getActiveOutputChannels() const { return activeOutputChannels; }
juce::BigInteger VantorJackDevice::getActiveInputChannels() const  { return activeInputChannels; }
int VantorJackDevice::getXRunCount() const noexcept        { return xruns.load (std::memory_order_relaxed); }

int VantorJackDevice::largestLatency (const std::vector<jack_port_t*>& ports, jack_latency_callback_mode_t mode) const
{
    if (client == nullptr || serverGone)
        return 0;

    jack_nframes_t largest = 0;

    for (auto* port : ports)
    {
        jack_latency_range_t range {};
        jack_port_get_latency_range (port, mode, &range);
        largest = std::max (largest, range.max);
    }

    return (int) largest;
}

int VantorJackDevice::getOutputLatencyInSamples()   { return largestLatency (activeOutputPorts, JackPlaybackLatency); }
int VantorJackDevice::getInputLatencyInSamples()    { return largestLatency (activeInputPorts, JackCaptureLatency); }

//==============================================================================
void VantorJackDevice::process (int numSamples) noexcept
{
    const auto frames = (jack_nframes_t) numSamples;

    for (size_t i = 0; i < activeInputPorts.size(); ++i)
        inputData[i] = static_cast<const float*> (jack_port_get_buffer (activeInputPorts[i], frames));

    for (size_t i = 0; i < activeOutputPorts.size(); ++i)
        outputData[i] = static_cast<float*> (jack_port_get_buffer (activeOutputPorts[i], frames));

    // Ports not asked for still carry whatever a user patches from them: silence.
    for (size_t i = 0; i < outputPorts.size(); ++i)
        if (! activeOutputChannels[(int) i] && outputPorts[i] != nullptr)
            std::fill_n (static_cast<float*> (jack_port_get_buffer (outputPorts[i], frames)), numSamples, 0.0f);

    inProcess = true;

    if (auto* cb = callback.load())
    {
        const auto started = std::chrono::steady_clock::now();
        cb->audioDeviceIOCallbackWithContext (inputData.data(), (int) activeInputPorts.size(),
                                              outputData.data(), (int) activeOutputPorts.size(),
                                              numSamples, {});
        const auto load = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count()
                        * currentRate / numSamples;
        // Raised only by compare-and-swap: a value stored meanwhile (a reset, a larger peak) is
        // compared again, never overwritten blindly.
        for (auto peak = peakLoad.load (std::memory_order_relaxed);
             load > peak && ! peakLoad.compare_exchange_weak (peak, load, std::memory_order_relaxed);)
        {}
    }
    else
    {
        for (size_t i = 0; i < activeOutputPorts.size(); ++i)
            std::fill_n (outputData[i], numSamples, 0.0f);
    }

    inProcess = false;
}

int VantorJackDevice::processCallback (jack_nframes_t numFrames, void* arg)
{
    // Once per thread: a system call, no allocation.
    static thread_local bool named = false;

    if (! named)
    {
        pthread_setname_np (pthread_self(), "vantor-audio");
        named = true;
    }

    auto* device = static_cast<VantorJackDevice*> (arg);
    device->process ((int) numFrames);
    device->blocks.fetch_add (1, std::memory_order_relaxed);
    return 0;
}

double VantorJackDevice::takePeakLoad() noexcept
{
    return peakLoad.exchange (0.0, std::memory_order_relaxed);
}

int VantorJackDevice::xrunCallback (void* arg)
{
    static_cast<VantorJackDevice*> (arg)->xruns.fetch_add (1, std::memory_order_relaxed);
    return 0;
}

void VantorJackDevice::portConnectCallback (jack_port_id_t, jack_port_id_t, int, void* arg)
{
    // JACK's notification thread, not the process thread: posting a message is fine here.
    static_cast<VantorJackDevice*> (arg)->triggerAsyncUpdate();
}

void VantorJackDevice::shutdownCallback (void* arg)
{
    auto* device = static_cast<VantorJackDevice*> (arg);
    device->serverGone = true;
    device->triggerAsyncUpdate();
}

juce::BigInteger VantorJackDevice::findConnectedPorts() const
{
    juce::BigInteger connected;

    if (client == nullptr || serverGone)
        return connected;

    const int numInputs = (int) inputPorts.size();

    for (int i = 0; i < numInputs; ++i)
        if (inputPorts[(size_t) i] != nullptr && jack_port_connected (inputPorts[(size_t) i]) > 0)
            connected.setBit (i);

    for (int i = 0; i < (int) outputPorts.size(); ++i)
        if (outputPorts[(size_t) i] != nullptr && jack_port_connected (outputPorts[(size_t) i]) > 0)
            connected.setBit (numInputs + i);

    return connected;
}

void VantorJackDevice::handleAsyncUpdate()
{
    const auto connected = findConnectedPorts();

    if (connected == connectedPorts && ! serverGone)
        return;

    connectedPorts = connected;

    if (auto notify = notifyListeners.lock())
        (*notify)();
}
