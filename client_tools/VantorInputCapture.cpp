/*
 * Captures audio input in two layers. The engine owns the device manager, cuts each device block
 * into pieces of at most maxBlock samples and passes on the selected channel pair; the facade
 * interleaves each piece into a reused buffer and calls the handler. Settings made on the message
 * thread reach the audio thread through atomics. Device-list changes go the other way round,
 * through queued messages that check whether their target still lives. Teardown stops the audio
 * callback before anything it uses is freed.
 */
#include "VantorInputCapture.h"

#include "VantorRemoteAudioFrame.h"

#include <thread>

namespace
{
    constexpr int listenerDelayMs = 50;
    // An upper bound for the channels asked for; the number really in use is read back from the
    // device.
    constexpr int maxInputChannels = 128;
    constexpr int captureBufferSize = 128;
}

//==============================================================================
VTCaptureEngine::VTCaptureEngine (bool openInputAtBoot, CaptureCallback capture, DeviceListCallback deviceList)
    : captureCallback (std::move (capture)), deviceListCallback (std::move (deviceList)), zeroBuffer ((size_t) maxBlock, 0.0f)
{
    if (openInputAtBoot)
        openDefaultInput();

    // If a device is already open, adding the callback first calls audioDeviceAboutToStart, so the
    // sample rate is stored before the first block arrives.
    deviceManager.addAudioCallback (this);
    attached = true;

    // The device types report changes only once they are listened to; they are told a moment
    // later so that the scan the device manager just made does not come back as a change.
    juce::Timer::callAfterDelay (listenerDelayMs, [this, token = alive]
    {
        // The lambda holds its own share of the flag, which stays readable after the engine is
        // gone; the device types must not be touched then.
        if (token->load())
            for (auto* type : deviceManager.getAvailableDeviceTypes())
                type->addListener (this);
    });
}

VTCaptureEngine::~VTCaptureEngine()
{
    // Cleared first, so that delayed and queued calls still waiting on the message thread return
    // without using this object.
    alive->store (false);

    for (auto* type : deviceManager.getAvailableDeviceTypes())
        type->removeListener (this);

    detachAndClearCallbacks();
}

void VTCaptureEngine::detachAndClearCallbacks()
{
    // shutdown() detaches and the destructor then calls this again; the flag keeps the second
    // removal from happening.
    if (attached)
    {
        deviceManager.removeAudioCallback (this);   // waits for a block that is running
        attached = false;
    }

    // The audio thread calls captureCallback without a lock, so it may be emptied only after the
    // removal above has returned.
    captureCallback = nullptr;
    deviceListCallback = nullptr;
}

void VTCaptureEngine::openDefaultInput()
{
    // Opens the default input with two channels, then widens the setup to all of the device's
    // inputs, so that choosing another pair later is just an index change and needs no reopening.
    deviceManager.initialiseWithDefaultDevices (2, 0);

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.inputChannels.setRange (0, maxInputChannels, true);
    // With the default channels left on, the device manager would replace the range set above with
    // its own.
    setup.useDefaultInputChannels = false;
    setup.outputChannels.clear();
    setup.useDefaultOutputChannels = true;
    setup.bufferSize = captureBufferSize;

    const auto error = deviceManager.setAudioDeviceSetup (setup, true);

    if (error.isNotEmpty())
        juce::Logger::outputDebugString ("Capture device setup error: " + error);

    updateInputChannelCount();
}

void VTCaptureEngine::updateInputChannelCount()
{
    // Counts the channels that are active, not those the device offers; without a device the count
    // is 0 and no pair can be selected.
    auto* device = deviceManager.getCurrentAudioDevice();
    inputChannelCount.store (device != nullptr ? device->getActiveInputChannels().countNumberOfSetBits() : 0);
}

std::vector<std::string> VTCaptureEngine::inputDeviceNames()
{
    std::vector<std::string> names;

    // A name offered by several device types is listed once, at its first place.
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        for (const auto& name : type->getDeviceNames (true))
            if (std::find (names.begin(), names.end(), name.toStdString()) == names.end())
                names.push_back (name.toStdString());

    return names;
}

std::optional<std::string> VTCaptureEngine::currentInputDeviceName() const
{
    return deviceManager.getAudioDeviceSetup().inputDeviceName.toStdString();
}

std::optional<std::string> VTCaptureEngine::selectInputDevice (const std::string& name)
{
    // An engine started without an input has no device yet; opening the default one first sets the
    // buffer size and output settings that the named device then takes over.
    if (! name.empty() && deviceManager.getCurrentAudioDevice() == nullptr)
        openDefaultInput();

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.inputDeviceName = juce::String (name);

    if (! name.empty())
    {
        setup.inputChannels.setRange (0, maxInputChannels, true);
        setup.useDefaultInputChannels = false;
    }
    else
    {
        setup.inputChannels.clear();
        setup.useDefaultInputChannels = true;
    }

    // A device change can report a list change from inside this call. With inSetup true,
    // audioDeviceListChanged only marks it, and it is handled below once the channel count is up
    // to date.
    inSetup = true;
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    inSetup = false;

    updateInputChannelCount();

    // Falls back to the first pair when the new device is too small: with pair 3 selected and 4
    // channels now active, 3 >= 4 / 2 and the selection becomes 0.
    if (selectedInputPair.load() >= inputChannelCount.load() / 2)
        selectedInputPair.store (0);

    if (changePending.exchange (false))
        handleDeviceListChange();

    if (error.isEmpty())
        return std::nullopt;

    return error.toStdString();
}

// An index out of range leaves the selection as it was. Five active channels make two pairs, 0 and
// 1; the fifth channel cannot be reached.
void VTCaptureEngine::selectPair (std::int32_t pair) noexcept
{
    if (pair >= 0 && pair < inputChannelCount.load() / 2)
        selectedInputPair.store (pair);
}

void VTCaptureEngine::audioDeviceListChanged()
{
    changePending.store (true);

    if (inSetup)
        return;

    changePending.store (false);
    handleDeviceListChange();
}

void VTCaptureEngine::handleDeviceListChange()
{
    // Posted rather than run here, so that the device type's notification has returned before the
    // owner's callback asks for the new list.
    juce::MessageManager::callAsync ([this, token = alive]
    {
        if (! token->load())
            return;

        changePending.store (false);
        updateInputChannelCount();

        if (deviceListCallback)
            deviceListCallback();

        // A change flagged while the callback ran starts another round.
        if (changePending.exchange (false) && ! inSetup)
            audioDeviceListChanged();
    });
}

void VTCaptureEngine::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;

    sampleRate.store (device->getCurrentSampleRate());
}

void VTCaptureEngine::audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                                         float* const*, int, int numSamples,
                                                         const juce::AudioIODeviceCallbackContext&)
{
    if (numSamples <= 0 || ! captureCallback)
        return;

    // Read once per device block, so that a selection made meanwhile cannot split left and right,
    // or the pieces of one block, between two pairs.
    const auto pair = selectedInputPair.load();
    const auto rate = sampleRate.load();
    // A channel the device does not have reads silence.
    auto channel = [&] (int index, int offset)
    {
        // The offset is left out for silence: the zero buffer is just maxBlock long, which is
        // enough for one piece.
        return index < numInputChannels ? inputChannelData[index] + offset : zeroBuffer.data();
    };

    for (int done = 0; done < numSamples;)
    {
        // A block of 20000 samples goes out as 8192, 8192 and 3616.
        const auto n = std::min (maxBlock, numSamples - done);
        captureCallback (channel (2 * pair, done), channel (2 * pair + 1, done), n, rate);
        done += n;
    }
}

//==============================================================================
std::shared_ptr<VantorInputCapture> VantorInputCapture::init()
{
    return initWithOpenInputAtBoot (true);
}

std::shared_ptr<VantorInputCapture> VantorInputCapture::initWithOpenInputAtBoot (bool openInputAtBoot)
{
    auto capture = std::make_shared<VantorInputCapture> (Token{});
    capture->start (openInputAtBoot);
    return capture;
}

// Separate from the constructor because weak_from_this() needs an owning shared_ptr.
void VantorInputCapture::start (bool openInputAtBoot)
{
    std::weak_ptr<VantorInputCapture> weakSelf = weak_from_this();

    // Blocks can arrive before make_unique returns, so capture() must not use _engine. Its raw
    // this is valid because shutdown() detaches the audio callback before the members go.
    _engine = std::make_unique<VTCaptureEngine> (
        openInputAtBoot,
        [this] (const float* left, const float* right, std::int32_t n, double rate) { capture (left, right, n, rate); },
        [weakSelf]
        {
            juce::MessageManager::callAsync ([weakSelf]
            {
                // The lock keeps the object alive during the call, and the handler is copied so
                // that it may replace itself while running.
                if (auto self = weakSelf.lock())
                    if (auto handler = self->_deviceListChangedHandler)
                        handler();
            });
        });
}

VantorInputCapture::~VantorInputCapture()
{
    // Once the engine is gone no block can be using the handler, so the slot is deleted without
    // the wait that setCaptureHandler needs.
    shutdown();
    delete _captureHandler.exchange (nullptr);
    _deviceListChangedHandler = nullptr;
}

void VantorInputCapture::shutdown()
{
    if (_engine == nullptr)
        return;

    _engine->detachAndClearCallbacks();
    _engine.reset();
}

VantorInputCapture::VantorInputCapture (Token)
{
    // 8192 frames of two 4-byte floats, 65536 bytes: the largest piece the engine passes on.
    _interleaveScratch.reserve ((size_t) VTCaptureEngine::maxBlock * 2 * sizeof (float));
}

void VantorInputCapture::capture (const float* left, const float* right, std::int32_t numSamples, double sampleRate) noexcept
{
    const auto needed = (size_t) numSamples * 2 * sizeof (float);
    jassert (needed <= _interleaveScratch.capacity());

    // Within the capacity reserved at construction: neither allocates nor frees.
    _interleaveScratch.resize (std::min (needed, _interleaveScratch.capacity()));
    // Recomputed from the buffer's size, so that the loop stays inside it if more than the
    // reserved frames were asked for.
    numSamples = (std::int32_t) (_interleaveScratch.size() / (2 * sizeof (float)));
    auto* out = reinterpret_cast<float*> (_interleaveScratch.data());

    for (std::int32_t i = 0; i < numSamples; ++i)
    {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }

    // Counted before the handler is loaded. The other way round, a setter could find both counts
    // equal and delete a handler that this block is about to call.
    blocksEntered.fetch_add (1);

    if (auto* handler = _captureHandler.load())
        (*handler) (_interleaveScratch, sampleRate);

    blocksLeft.fetch_add (1);
}

VantorInputCapture::CaptureHandler VantorInputCapture::captureHandler() const
{
    // Keeps a setter from deleting the slot while it is being copied.
    const std::lock_guard lock (handlerWriteLock);
    auto* handler = _captureHandler.load();
    return handler != nullptr ? *handler : CaptureHandler{};
}

// Must not be called from inside the capture handler: it would wait for the very block it runs in
// to leave.
void VantorInputCapture::setCaptureHandler (CaptureHandler handler)
{
    const std::lock_guard lock (handlerWriteLock);
    auto* fresh = handler ? new CaptureHandler (std::move (handler)) : nullptr;
    auto* old = _captureHandler.exchange (fresh);

    if (old == nullptr)
        return;

    // A block that read the old slot entered before the exchange; wait until it has left.
    const auto entered = blocksEntered.load();

    // Blocks that enter later already load the new slot, so a steady stream cannot prolong the
    // wait. With 41 entered and 40 left, it ends when the count reaches 41.
    while (blocksLeft.load() < entered)
        std::this_thread::yield();

    delete old;
}

VantorInputCapture::DeviceListChangedHandler VantorInputCapture::deviceListChangedHandler() const
{
    return _deviceListChangedHandler;
}

void VantorInputCapture::setDeviceListChangedHandler (DeviceListChangedHandler handler)
{
    _deviceListChangedHandler = std::move (handler);
}

std::vector<std::string> VantorInputCapture::inputDeviceNames() const
{
    return _engine != nullptr ? _engine->inputDeviceNames() : std::vector<std::string>{};
}

std::optional<std::string> VantorInputCapture::currentInputDeviceName() const
{
    return _engine != nullptr ? _engine->currentInputDeviceName() : std::nullopt;
}

std::optional<std::string> VantorInputCapture::selectInputDevice (const std::string& name)
{
    return _engine != nullptr ? _engine->selectInputDevice (name) : std::nullopt;
}

std::int64_t VantorInputCapture::numberOfInputPairs() const
{
    return _engine != nullptr ? _engine->numberOfInputChannels() / 2 : 0;
}

std::int64_t VantorInputCapture::selectedInputPair() const
{
    return _engine != nullptr ? _engine->selectedPair() : 0;
}

// Channel numbers start at 1: index 0 gives "1/2" and index 1 gives "3/4".
std::string VantorInputCapture::nameForInputPairAtIndex (std::int64_t index)
{
    return std::to_string (2 * index + 1) + "/" + std::to_string (2 * index + 2);
}

void VantorInputCapture::selectInputPairAtIndex (std::int64_t index)
{
    if (_engine != nullptr)
        _engine->selectPair ((std::int32_t) index);
}

// Returns new bytes on each call, unlike capture(), which reuses its buffer on the audio thread.
VantorValue::Bytes VantorInputCapture::interleavedDataFromChannels (const float* left, const float* right, std::int32_t numSamples)
{
    return numSamples > 0 ? VantorRemoteAudioFrame::encode (left, right, numSamples) : VantorValue::Bytes{};
}
