#pragma once

#include "VantorExtensionProcess.h"
#include "VantorHostClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

class VantorSharedInputBlock;

/** What a session did after its extension ended unexpectedly or stopped answering. */
struct VantorRecoveryReport
{
    std::string cause;                       // "the extension was killed by signal 11 (Segmentation fault)"
    std::optional<VantorExitStatus> exit;    // how the old process ended, when known
    bool hung = false;                       // it stopped answering and was killed
    double recoverySeconds = 0;              // from noticing to everything put back
    std::optional<double> stateAgeSeconds;   // age of the plug-in state applied, if one was
    std::string pluginPath;                  // the plug-in that was loaded, if any
    bool pluginRestored = false;
    bool pluginFailing = false;              // given up after repeated quick crashes
    std::string error;                       // set when putting things back failed

    /** One line for people. */
    std::string describe() const;
};

/** A host application's session with an extension that survives the extension's crash.

    It makes the requests the client library offers (blocking forms) and remembers what they
    set: devices, pairs, gain, mute, monitoring, MIDI inputs, the loaded plug-in, and the
    plug-in's state (captured after each completed load and each apply, and at an interval
    when it changed). When the extension it started ends unexpectedly, or stops answering a
    cheap request within the time-out, it starts a new one, boots it, puts all of that back,
    and reports what happened. A plug-in that keeps crashing soon after each restart is given
    up after a few restarts: the session then runs without it.

    Requests made while a recovery runs wait for it; a request that the extension's end
    interrupts fails with the cause of that end. Notifications of the extension reach the
    given object, except those of the session's own restart (its boot and reload). Requests and
    pushes may come from any thread but the connection's delivery thread.
*/
class VantorHostSession
{
public:
    struct Options
    {
        /** How to start the extension; ignored when attaching to a socket. */
        VantorExtensionProcess::Options launch;
        VantorHostClient::Options client;
        std::shared_ptr<VantorHostClientXPC> notifications;

        /** Off: a plain connection that remembers nothing and never restarts. */
        bool recover = true;
        std::chrono::milliseconds stateInterval { 10000 };
        std::chrono::milliseconds pingInterval { 1000 };
        std::chrono::milliseconds pingTimeout { 5000 };
        std::chrono::milliseconds loadTimeout { 60000 };
        /** A restarted extension that has not booted by then is ended and started again. */
        std::chrono::milliseconds restartBootTimeout { 20000 };
        /** Crashes this soon after a (re)start count as quick; after quickCrashLimit quick
            crashes in a row the plug-in is given up. */
        std::chrono::milliseconds quickCrashWindow { 30000 };
        int quickCrashLimit = 3;

        /** On the session's own thread, after each recovery (or failed attempt). */
        std::function<void (const VantorRecoveryReport&)> onRecovery;
        /** When the connection is lost and the session cannot restart (attached to a socket). */
        std::function<void (const std::string& what)> onConnectionLost;
        /** As soon as the extension is found ended or hung, before any restart, with the cause
            ("the extension was killed by signal 11 (Segmentation fault)"). Any thread. */
        std::function<void (const std::string& cause)> onExtensionLost;

        /** Pushes go through a block of memory shared with the extension when it offers one,
            which spares the extension a wake-up per push; off, every push is a message. */
        bool sharedInput = true;
    };

    struct StartResult
    {
        std::unique_ptr<VantorHostSession> session;
        std::string error;
    };

    /** Starts an extension and connects to it. */
    static StartResult start (Options);
    /** Connects to an extension that runs already; it cannot be restarted. */
    static StartResult attach (const std::string& socketPath, Options);

    ~VantorHostSession();

    VantorHostSession (const VantorHostSession&) = delete;
    VantorHostSession& operator= (const VantorHostSession&) = delete;

    template <typename T>
    using Outcome = VantorHostClient::Outcome<T>;
    using Done = VantorHostClient::Done;

    Outcome<Done> boot();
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
    Outcome<VantorValue::Map> setPluginParameter (std::int64_t index, double value);
    Outcome<VantorValue::Map> findPluginParameterValue (std::int64_t index, const std::string& text);
    /** Kept across recoveries: a restarted extension is subscribed again. */
    Outcome<Done> subscribeToParameterChanges();
    Outcome<VantorValue::Array> fetchPluginPresets();
    Outcome<std::optional<std::string>> loadPluginPreset (const std::string& name);
    /** The session opens its own shared input at the first push; a block opened through this
        retires the session's, whose pushes then go as messages until it opens another. */
    Outcome<VantorValue::Map> openSharedAudioInput();

    /** One-way; dropped while a recovery runs (false then: no extension took the frames).
        Through the shared input when the extension offers one (opened at the first push to
        each extension, asked again at most once a second while it offers none), else as a
        message. Frames that do not fit into the shared input are left out and counted as
        dropped in sharedInputFigures(). */
    bool pushAudioInput (VantorValue::Bytes frames, double sampleRate);

    /** The remote input's figures as the shared input carries them, with the StatsKeys that a
        pacing sender reads (remoteInputWaiting, remoteInputDropped, remoteInputPadded,
        sampleRate, blockSize): no request, so they cost the extension nothing. None while
        pushes do not go through a shared input or its device has not run a block yet. Any thread. */
    std::optional<VantorValue::Map> sharedInputFigures() const;

    /** Whether pushes to the current extension go through a shared input. Any thread. */
    bool usesSharedInput() const;

    /** True while connected (or about to be again after a recovery). */
    bool isAlive() const;
    int recoveryCount() const noexcept { return recoveries.load(); }
    /** The extension's process id, or -1 when attached to a socket. */
    pid_t extensionPid() const;

    class Forwarder;

private:
    explicit VantorHostSession (Options);

    std::shared_ptr<VantorHostClient> waitForClient (std::uint64_t* generationOut = nullptr);
    void noteLoss (std::uint64_t ofGeneration, const std::string& cause);
    bool isRecoveringNow() const;
    /** A load notification: whether to pass it on (not while the session reloads itself). */
    bool noteLoad (bool succeeded);
    std::string connectNew();
    void monitor();
    void recover (bool hung, const std::string& hangCause);
    bool captureState (const std::shared_ptr<VantorHostClient>&);
    enum class Answer { replied, failed, timedOut };
    Answer ping (const std::shared_ptr<VantorHostClient>&);

    /** Makes a request once no recovery runs; a request that the extension's end interrupts
        fails with the cause of that end. args are the request's, for the hooks below. */
    template <auto method, typename Call, typename... Args>
    std::invoke_result_t<Call&, VantorHostClient&> request (Call&& call, const Args&... args);

    /** Under the lock, before the request is sent. */
    template <auto method, typename... Args>
    void beforeRequest (const Args&...) {}

    /** Under the lock, after the request succeeded: what it set, to be put back after a restart. */
    template <auto method, typename Value, typename... Args>
    void remember (const Value&, const Args&...) {}

    /** Under the shared input's lock: the block of this generation, opened if need be. */
    struct SharedInput;
    VantorSharedInputBlock* sharedBlockFor (const std::shared_ptr<VantorHostClient>&, std::uint64_t generation);

    Options options;
    std::shared_ptr<Forwarder> forwarder;
    std::unique_ptr<SharedInput> shared;

    mutable std::mutex lock;
    std::condition_variable changed;
    std::unique_ptr<VantorExtensionProcess> process;
    std::shared_ptr<VantorHostClient> client;
    std::string attachedSocket;
    bool recovering = false;
    bool stopping = false;
    bool lost = false;
    std::uint64_t loadsSeen = 0;
    bool lastLoadSucceeded = false;
    // Each connection made counts as a generation; the last one lost, and why.
    std::uint64_t generation = 0, generationsMade = 0, lostGeneration = 0;
    std::string lossCause;

    // What the host application set, put back after a restart.
    struct Settings
    {
        std::optional<std::string> outputDevice, inputDevice;
        std::optional<std::int64_t> outputPair, inputPair;
        std::optional<float> gain;
        std::optional<bool> muted, monitoring;
        std::optional<std::vector<std::string>> midiInputs;
        std::optional<std::string> requestedPlugin, loadedPlugin;
        std::optional<VantorValue::Bytes> state;
        std::chrono::steady_clock::time_point stateTime;
        bool captureWanted = false;
        bool parameterChangesWanted = false;
    } settings;

    std::chrono::steady_clock::time_point lastStart = std::chrono::steady_clock::now();
    int quickCrashes = 0;
    std::atomic<int> recoveries { 0 };
    std::thread monitorThread;
};
