#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <jack/jack.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/** The JACK device type the engine uses in place of JUCE's. Each JACK client with audio
    ports is a device ("system"); a device registers one port of its own per port of the
    client it plays to or records from ("vantor-host:out_1" for "system:playback_1") and
    patches them one to one when opened.

    Unlike JUCE's type, a port's channel never depends on what is connected: the channels
    asked for at open are active for as long as the device is open, and device channel c is
    always port c + 1, so a stereo pair stays on the same two ports whatever the user
    re-patches. A change in which of the device's ports are connected is still reported to
    the type's listeners (on the message thread), as JUCE's type does.

    Created and owned by the engine's device manager; everything but the audio callback runs
    on the message thread.
*/
class VantorJackDeviceType : public juce::AudioIODeviceType
{
public:
    /** The type's name, the same as JUCE's, so that callers find "JACK" as before. */
    static constexpr const char* typeName = "JACK";
    /** The JACK client name of every device this type opens. */
    static constexpr const char* clientName = "vantor-host";

    VantorJackDeviceType();
    ~VantorJackDeviceType() override;

    /** Asks the JACK server named by JACK_DEFAULT_SERVER for its clients; finds nothing when
        no server runs (never starts one). Until a device of this type opens, the client that
        asks stays open (inactive, without ports): the first client of a process maps the
        server's whole port table, a cost of hundreds of milliseconds paid again by every client
        opened after the last one closed, and the device manager scans twice before it opens
        its first device. */
    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    /** A new device owned by the caller, or null when neither name is a scanned device. */
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

    /** Puts this type in the place of JUCE's JACK type in a device manager's default list. */
    static void replaceJuceJackType (juce::OwnedArray<juce::AudioIODeviceType>& types);

private:
    jack_client_t* clientForScans();
    void closeScanClientBesideDevice();

    juce::StringArray inputNames, outputNames;
    jack_client_t* scanClient = nullptr;
    std::weak_ptr<int> liveDevice;                // the newest device made, while it lives
    std::string scanServer;                       // JACK_DEFAULT_SERVER when it opened
    std::atomic<bool> scanServerGone { false };   // set on JACK's thread when the server shuts down
    std::shared_ptr<std::function<void()>> notifyListeners;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorJackDeviceType)
};

//==============================================================================
/** One JACK client with a port per channel of the devices it was made for. The callback
    runs on JACK's process thread; our code there takes no lock and allocates nothing. */
class VantorJackDevice : public juce::AudioIODevice,
                         private juce::AsyncUpdater
{
public:
    /** notifyListeners is called on the message thread when the connected ports change or
        the server goes away; it may be empty. */
    VantorJackDevice (const juce::String& inputDeviceName,
                      const juce::String& outputDeviceName,
                      std::weak_ptr<std::function<void()>> notifyListeners);
    ~VantorJackDevice() override;

    const juce::String inputName, outputName;
    /** Held for the device's life by the type that made it. */
    std::shared_ptr<int> liveToken;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;

    /** Activates the client and patches each channel asked for to its peer port. The rate
        and buffer size are the server's; the arguments are not looked at. */
    juce::String open (const juce::BigInteger& inputChannels,
                       const juce::BigInteger& outputChannels,
                       double sampleRate,
                       int bufferSizeSamples) override;
    /** Stops, then deactivates the client (which drops every connection of its ports). */
    void close() override;
    bool isOpen() override;

    /** Tells the new callback it is about to start, after the old one (if any) was stopped. */
    void start (juce::AudioIODeviceCallback* callback) override;
    /** Returns once no block of the callback can still be running, then tells it it stopped. */
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override;

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    /** The largest JACK latency of the active ports, in samples. */
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;
    /** Xruns the server reported since the device was opened. */
    int getXRunCount() const noexcept override;

    /** Blocks the process thread has run since the device was made. Any thread. */
    std::int64_t getBlockCount() const noexcept { return blocks.load (std::memory_order_relaxed); }
    /** The largest share of a block's time that one callback took since the last call. */
    double takePeakLoad() noexcept;
    double getPeakLoad() const noexcept { return peakLoad.load (std::memory_order_relaxed); }

private:
    static int processCallback (jack_nframes_t numFrames, void* arg);
    static int xrunCallback (void* arg);
    static void portConnectCallback (jack_port_id_t, jack_port_id_t, int, void* arg);
    static void shutdownCallback (void* arg);

    /** JACK's process thread. Wait-free in our code. */
    void process (int numSamples) noexcept;
    /** Which of our ports have any connection; message thread. */
    juce::BigInteger findConnectedPorts() const;
    void handleAsyncUpdate() override;
    juce::StringArray peerPortNames (const juce::String& peerClient, bool peerInputs) const;
    int largestLatency (const std::vector<jack_port_t*>& ports, jack_latency_callback_mode_t mode) const;

    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> inputPorts, outputPorts;
    // The active ports and the channel pointer arrays the process thread fills; written only
    // while the client is deactivated.
    std::vector<jack_port_t*> activeInputPorts, activeOutputPorts;
    std::vector<const float*> inputData;
    std::vector<float*> outputData;
    juce::BigInteger activeInputChannels, activeOutputChannels;

    std::atomic<juce::AudioIODeviceCallback*> callback { nullptr };
    std::atomic<bool> inProcess { false };
    std::atomic<bool> serverGone { false };
    std::atomic<int> xruns { 0 };
    std::atomic<std::int64_t> blocks { 0 };
    std::atomic<double> peakLoad { 0.0 };
    double currentRate = 48000.0;   // written only while the client is deactivated
    bool deviceOpen = false;
    juce::String lastError;
    juce::BigInteger connectedPorts;
    std::weak_ptr<std::function<void()>> notifyListeners;

    static_assert (std::atomic<juce::AudioIODeviceCallback*>::is_always_lock_free);
    static_assert (std::atomic<bool>::is_always_lock_free);
    static_assert (std::atomic<int>::is_always_lock_free);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VantorJackDevice)
};
