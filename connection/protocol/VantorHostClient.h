#pragma once

#include "VantorConnectionTypes.h"
#include "VantorDeviceInventory.h"
#include "VantorHostClientXPC.h"
#include "VantorHostEngineXPC.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

class VantorConnection;

/** How a VantorHostClient connects and reports failures. */
struct VantorHostClientOptions
{
    VantorConnectionOptions connection;

    /** For requests made through engine() that fail; delivery thread or calling thread.
        Pushes (pushAudioInput) made after the connection is lost return at once and do not
        come here, unless onConnectionLost is unset: then the first of them reports the loss
        (code notConnected), once. */
    VantorErrorHandler onError;

    /** Once, on the delivery thread, when the extension's end goes away. Not called after
        disconnect() or destruction. */
    std::function<void()> onConnectionLost;

    /** How long a blocking request waits for its reply before it fails with timedOut. */
    std::chrono::milliseconds blockingTimeout { 30000 };
};

/** The host application's end of a connection to the extension.

    Connects to the extension's socket, exports the given VantorHostClientXPC object (its
    methods run on the connection's delivery thread), and offers the requests two ways: the
    asynchronous proxy engine(), with typed reply callbacks, and a blocking form per request
    for scripts and tests. It reports a lost connection (the extension ended or crashed) once,
    through onConnectionLost. Not copyable; destroying it closes the connection.
*/
class VantorHostClient
{
public:
    using Options = VantorHostClientOptions;

    struct ConnectResult
    {
        std::unique_ptr<VantorHostClient> client;   // null on failure
        std::string error;
    };

    /** Connects and resumes. notifications may be null when the caller wants none. Any thread. */
    static ConnectResult connect (const std::string& socketPath, std::shared_ptr<VantorHostClientXPC> notifications, Options options = {});

    ~VantorHostClient();

    VantorHostClient (const VantorHostClient&) = delete;
    VantorHostClient& operator= (const VantorHostClient&) = delete;

    /** The asynchronous proxy; failures go to Options::onError. Any thread. */
    VantorHostEngineXPC& engine() noexcept { return *engineProxy; }

    /** A proxy whose failures go to the given handler instead. */
    std::shared_ptr<VantorHostEngineXPC> engineWithErrorHandler (VantorErrorHandler onError) const;

    bool isConnected() const noexcept;

    /** The extension's process id, as the kernel gave it for the connection. */
    pid_t peerPid() const noexcept;

    /** Closes the connection; pending requests fail with connectionLost. Not from a
        notification (the delivery thread). */
    void disconnect();

    //==============================================================================
    /** The outcome of a blocking request: the reply's value, or the connection's error text
        and its code. */
    template <typename T>
    struct Outcome
    {
        std::optional<T> value;
        std::string error;
        std::optional<VantorConnectionError::Code> errorCode;

        bool ok() const noexcept { return value.has_value(); }
    };

    struct Done
    {
        bool operator== (const Done&) const = default;
    };

    // Blocking forms: send the request and wait for its reply or its failure, at most
    // Options::blockingTimeout. Any thread but the delivery thread (there they fail at once
    // rather than wait forever).
    /** A time-out of its own, or Options::blockingTimeout. */
    Outcome<Done> boot (std::optional<std::chrono::milliseconds> timeout = {});
    Outcome<Done> loadPlugin (const std::string& path);
    Outcome<Done> unloadPlugin();
    Outcome<std::optional<std::string>> selectInputDevice (const std::string& name);
    Outcome<std::optional<std::string>> selectOutputDevice (const std::string& name);
    Outcome<Done> selectInputPair (std::int64_t pairIndex);
    Outcome<Done> selectOutputPair (std::int64_t pairIndex);
    Outcome<Done> setMasterGain (float gain);
    Outcome<Done> setMuted (bool muted);
    Outcome<Done> setInputMonitoring (bool enabled);
    Outcome<Done> setMidiInputDevices (const std::vector<std::string>& deviceNames);
    Outcome<Done> resizeEditor (double width, double height);
    Outcome<VantorValue::Map> fetchDeviceInventory();
    Outcome<VantorValue::Array> fetchParameters();
    Outcome<std::optional<VantorValue::Bytes>> capturePluginState();
    Outcome<bool> applyPluginState (const VantorValue::Bytes& state);
    Outcome<VantorValue::Map> fetchEngineStats();
    /** A map with "value" and "valueText", or "error" (VantorHostEngineXPC::ParameterKeys). */
    Outcome<VantorValue::Map> setPluginParameter (std::int64_t index, double value);
    /** Changes nothing: the value at which the parameter shows text, as setPluginParameter's map. */
    Outcome<VantorValue::Map> findPluginParameterValue (std::int64_t index, const std::string& text);
    Outcome<Done> subscribeToParameterChanges();
    Outcome<VantorValue::Array> fetchPluginPresets();
    /** None when loaded, else the extension's error text. */
    Outcome<std::optional<std::string>> loadPluginPreset (const std::string& name);
    /** A map with SharedInputKeys, or "error"; VantorHostSession opens the block itself. */
    Outcome<VantorValue::Map> openSharedAudioInput();

    /** pushAudioInput:sampleRate: is one-way: use engine(), e.g. with VantorRemoteAudioFrame::encode. */

private:
    VantorHostClient (std::shared_ptr<VantorConnection>, Options);

    template <typename T, typename Issue>
    Outcome<T> wait (const char* messageName, Issue issue, std::optional<std::chrono::milliseconds> timeout = {});

    std::shared_ptr<VantorConnection> connection;
    // Whether pushes that fail for a lost connection stay quiet: from the start when
    // onConnectionLost reports the loss, else once the first of them has reported it.
    std::shared_ptr<std::atomic<bool>> lossReported;
    std::shared_ptr<VantorHostEngineXPC> engineProxy;
    const std::chrono::milliseconds blockingTimeout;
    std::shared_ptr<std::atomic<bool>> closedByUs = std::make_shared<std::atomic<bool>> (false);
};
