#pragma once

#include "VantorValue.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

/** The audio callback of an input capture: runs its own device manager, opens an input and
    hands the selected stereo pair of every block to its capture callback. */
class VTCaptureEngine : public juce::AudioIODeviceCallback,
                        public juce::AudioIODeviceType::Listener
{
public:
    /** Left, right, sample count (at most maxBlock), sample rate; on the audio device's thread. */
    using CaptureCallback = std::function<void (const float* left, const float* right, std::int32_t numSamples, double sampleRate)>;
    using DeviceListCallback = std::function<void()>;

    /** The callbacks are set before the device can call them and stay until clearCallbacks(). */
    VTCaptureEngine (bool openInputAtBoot, CaptureCallback, DeviceListCallback);
    ~VTCaptureEngine() override;

    /** A longer device block reaches the capture callback in pieces of this size, so that the
        buffers sized for it at construction never grow on the audio thread. */
    static constexpr int maxBlock = 8192;

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override;
    void audioDeviceAboutToStart (juce::AudioIODevice*) override;
    void audioDeviceStopped() override {}
    void audioDeviceListChanged() override;

    /** Message thread. */
    std::vector<std::string> inputDeviceNames();
    std::optional<std::string> currentInputDeviceName() const;
    std::optional<std::string> selectInputDevice (const std::string& name);
    std::int32_t numberOfInputChannels() const noexcept { return inputChannelCount.load(); }
    std::int32_t selectedPair() const noexcept { return selectedInputPair.load(); }
    void selectPair (std::int32_t pair) noexcept;

    /** Leaves the device manager's callbacks (waiting for a running block), then drops both
        callbacks. Message thread. */
    void detachAndClearCallbacks();

private:
    void openDefaultInput();
    void updateInputChannelCount();
    void handleDeviceListChange();

    CaptureCallback captureCallback;
    DeviceListCallback deviceListCallback;
    juce::AudioDeviceManager deviceManager;
    bool inSetup = false;
    std::atomic<bool> changePending { false };
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::atomic<std::int32_t> inputChannelCount { 0 };
    std::atomic<std::int32_t> selectedInputPair { 0 };
    std::atomic<double> sampleRate { 48000.0 };
    std::vector<float> zeroBuffer;
    bool attached = false;
};

//==============================================================================
/** Captures one stereo pair of a local audio input and hands every block, as the payload of
    an audio push (interleaved stereo 32-bit floats, left first), to the capture handler with
    its sample rate: a sending end for the extension's remote input.

    Everything but the capture handler's calls runs on the message thread. The handler runs on
    the audio device's thread, once per block, and must return quickly; the payload it gets is
    only valid during the call (it is a buffer the capture reuses, so no block allocates once
    blocks of that size have passed). Replacing the handler while capture runs waits until a
    call of the old one has returned, so a running block never uses a freed handler.
*/
class VantorInputCapture : public std::enable_shared_from_this<VantorInputCapture>
{
public:
    using CaptureHandler = std::function<void (const VantorValue::Bytes& frames, double sampleRate)>;
    using DeviceListChangedHandler = std::function<void()>;

    static std::shared_ptr<VantorInputCapture> init();
    static std::shared_ptr<VantorInputCapture> initWithOpenInputAtBoot (bool openInputAtBoot);

    ~VantorInputCapture();

    void shutdown();

    CaptureHandler captureHandler() const;
    void setCaptureHandler (CaptureHandler);
    DeviceListChangedHandler deviceListChangedHandler() const;
    void setDeviceListChangedHandler (DeviceListChangedHandler);

    std::vector<std::string> inputDeviceNames() const;
    std::optional<std::string> currentInputDeviceName() const;
    /** None on success (and without an engine), otherwise the device manager's error text. */
    std::optional<std::string> selectInputDevice (const std::string& name);

    std::int64_t numberOfInputPairs() const;
    std::int64_t selectedInputPair() const;
    static std::string nameForInputPairAtIndex (std::int64_t index);
    void selectInputPairAtIndex (std::int64_t index);

    /** One payload of n interleaved frames (8n bytes, left first); empty for n <= 0. */
    VantorValue::Bytes interleavedDataFromChannels (const float* left, const float* right, std::int32_t numSamples);

    /** The audio callback, for callers that drive blocks themselves; null after shutdown. */
    VTCaptureEngine* captureEngine() const noexcept { return _engine.get(); }

    /** Use init(). */
    struct Token { explicit Token() = default; };
    explicit VantorInputCapture (Token);

private:
    void start (bool openInputAtBoot);
    void capture (const float* left, const float* right, std::int32_t numSamples, double sampleRate) noexcept;

    std::unique_ptr<VTCaptureEngine> _engine;
    VantorValue::Bytes _interleaveScratch;   // sized for VTCaptureEngine::maxBlock; the payload handed to the handler

    // The handler lives in a heap slot that the audio thread reads without a lock; a setter
    // publishes a new slot and frees the old one only once no block that may have read it is
    // still running (one audio thread, so blocks entered = blocks left means none).
    std::atomic<CaptureHandler*> _captureHandler { nullptr };
    std::atomic<std::uint64_t> blocksEntered { 0 }, blocksLeft { 0 };
    mutable std::mutex handlerWriteLock;   // setters only, never the audio thread
    DeviceListChangedHandler _deviceListChangedHandler;
};
