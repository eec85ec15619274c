#include "VantorHostSession.h"
#include "VantorHostMessages.h"
#include "VantorRemoteAudioFrame.h"
#include "VantorReplyWait.h"
#include "VantorSharedInputOpen.h"

#include <pthread.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>

using clock_type = std::chrono::steady_clock;

namespace
{
    // Measured on the steady clock, so a change of the system time cannot make an age or a
    // recovery time jump or turn negative.
    double secondsSince (clock_type::time_point t)
    {
        return std::chrono::duration<double> (clock_type::now() - t).count();
    }
}

// Builds one sentence from the cause onwards. A recorded error ends it early, so the restart time
// and the plug-in's fate appear only when no step failed.
std::string VantorRecoveryReport::describe() const
{
    char text[160];
    // Text of unknown length, such as a path or an error, is appended to this string; the fixed
    // buffer only ever formats a number with a few words, so nothing is cut off.
    std::string s = cause;

    if (! error.empty())
        return s + "; the restart failed: " + error;

    std::snprintf (text, sizeof (text), "; restarted in %.2f s", recoverySeconds);
    s += text;

    // Tested first because a plug-in that was given up also has a path and is not restored, and
    // would otherwise be described as one that could not be reloaded.
    if (pluginFailing)
        s += "; " + pluginPath + " crashed again soon after each restart and is no longer loaded";
    else if (pluginRestored && stateAgeSeconds.has_value())
    {
        std::snprintf (text, sizeof (text), " with the plug-in and its state from %.1f s before", *stateAgeSeconds);
        s += text;
    }
    else if (pluginRestored)
        s += " with the plug-in reloaded (no state was captured)";
    else if (! pluginPath.empty())
        s += "; " + pluginPath + " could not be reloaded";

    return s;
}

//==============================================================================
/** Receives the extension's notifications for the session: keeps what it needs, and passes
    the rest on to the host application's object. */
class VantorHostSession::Forwarder : public VantorHostClientXPC
{
public:
    // Keeps a plain pointer to the session, which does not keep it alive; detach must be called
    // before the session goes.
    Forwarder (VantorHostSession& s, std::shared_ptr<VantorHostClientXPC> t) : session (&s), target (std::move (t)) {}

    // Waits for a notification that is being delivered, since each one holds the same lock
    // throughout. Once this returns, neither the session nor the target is reached again, even if
    // a connection still holds the Forwarder. For the same reason a target must not destroy the
    // session from inside a notification.
    void detach()
    {
        const std::lock_guard l (lock);
        session = nullptr;
    }

    void engineBooted() override
    {
        // The lock order is this lock first, then the session's, which isRecoveringNow and
        // noteLoad take. The session must therefore not call detach while holding its own lock.
        const std::lock_guard l (lock);
        // A boot during a recovery is the session's own doing, so the host application is not told
        // of it.
        if (session != nullptr && ! session->isRecoveringNow() && target != nullptr)
            target->engineBooted();
    }

    void loadCompletedWithName (std::optional<std::string> name, double w, double h, bool resizable,
                                double minW, double minH, double maxW, double maxH, std::optional<std::string> error) override
    {
        const std::lock_guard l (lock);
        if (session == nullptr)
            return;

        // noteLoad stands first so that it runs even without a target: recover waits for the count
        // it raises.
        if (session->noteLoad (! error.has_value()) && target != nullptr)
            target->loadCompletedWithName (std::move (name), w, h, resizable, minW, minH, maxW, maxH, std::move (error));
    }

    void editorSizeChangedWithWidth (double w, double h) override
    {
        const std::lock_guard l (lock);
        if (session != nullptr && target != nullptr)
            target->editorSizeChangedWithWidth (w, h);
    }

    void deviceListChanged() override
    {
        const std::lock_guard l (lock);
        if (session != nullptr && target != nullptr)
            target->deviceListChanged();
    }

    void pluginParameterChangedAtIndex (std::int64_t index, double value) override
    {
        // Unlike boots and loads, parameter changes also pass during a recovery.
        const std::lock_guard l (lock);
        if (session != nullptr && target != nullptr)
            target->pluginParameterChangedAtIndex (index, value);
    }

private:
    std::mutex lock;
    // Not owned; null once detached.
    VantorHostSession* session;
    std::shared_ptr<VantorHostClientXPC> target;
};

bool VantorHostSession::isRecoveringNow() const
{
    const std::lock_guard l (lock);
    return recovering;
}

// Records the outcome of a load and returns whether the host application should hear of it, which
// is not the case for the reload that recover asks for.
bool VantorHostSession::noteLoad (bool succeeded)
{
    const std::lock_guard l (lock);
    // Counts failed loads as well as successful ones, because recover needs to know that an
    // outcome arrived, whichever it was.
    ++loadsSeen;
    lastLoadSucceeded = succeeded;

    if (! recovering)
    {
        // Only a load the host application asked for changes what is remembered.
        settings.loadedPlugin = succeeded ? settings.requestedPlugin : std::nullopt;
        // The captured state belonged to the plug-in loaded before and must not be applied to
        // another one.
        settings.state.reset();
        // Wakes the monitor for a first capture, so that a crash soon after loading still finds a
        // state to restore.
        settings.captureWanted = succeeded;
    }

    changed.notify_all();
    return ! recovering;
}

//==============================================================================
struct VantorHostSession::SharedInput
{
    mutable std::mutex lock;   // one writer at a time; never held with the session's lock
    std::uint64_t generation = 0;                        // the extension the block belongs to
    std::unique_ptr<VantorSharedInputBlock> block;
    clock_type::time_point nextTry {};
    std::int64_t dropped = 0;                            // frames the block had no room for
    std::vector<float> scratch[2];
};

VantorHostSession::VantorHostSession (Options o) : options (std::move (o)), shared (std::make_unique<SharedInput>())
{
    forwarder = std::make_shared<Forwarder> (*this, options.notifications);
}

// Connects before the monitor thread exists, so a failed start has no thread to stop. The thread
// uses a plain pointer to the session, which holds because the destructor joins it.
VantorHostSession::StartResult VantorHostSession::start (Options options)
{
    std::unique_ptr<VantorHostSession> session (new VantorHostSession (std::move (options)));

    if (auto error = session->connectNew(); ! error.empty())
        return { nullptr, error };

    if (session->options.recover)
        session->monitorThread = std::thread ([s = session.get()]
        {
            // The name has 14 characters; Linux allows 15 and refuses longer ones.
            pthread_setname_np (pthread_self(), "vantor-monitor");
            s->monitor();
        });

    return { std::move (session), {} };
}

// The session did not launch this process and cannot restart it, so recovery is turned off
// whatever the caller asked for. extensionPid returns -1 for such a session.
VantorHostSession::StartResult VantorHostSession::attach (const std::string& socketPath, Options options)
{
    options.recover = false;
    std::unique_ptr<VantorHostSession> session (new VantorHostSession (std::move (options)));
    // Has to be set before connectNew, which chooses between connecting and launching by it.
    session->attachedSocket = socketPath;

    if (auto error = session->connectNew(); ! error.empty())
        return { nullptr, error };

    return { std::move (session), {} };
}

VantorHostSession::~VantorHostSession()
{
    {
        const std::lock_guard l (lock);
        // Besides ending the monitor, this makes noteLoss ignore the disconnect that follows
        // below.
        stopping = true;
        changed.notify_all();
    }

    // A recovery under way runs to its end first, so after the join nothing else replaces client
    // or process.
    if (monitorThread.joinable())
        monitorThread.join();

    forwarder->detach();

    std::shared_ptr<VantorHostClient> c;
    std::unique_ptr<VantorExtensionProcess> p;
    {
        // Both are moved out under the lock but ended outside it, since a loss callback that runs
        // meanwhile takes the same lock.
        const std::lock_guard l (lock);
        c = std::move (client);
        p = std::move (process);
    }

    if (c != nullptr)
        c->disconnect();

    c.reset();

    if (p != nullptr)
        p->terminate();
}

// Records why a connection ended, once for each generation. With lostGeneration at 2, a report for
// 3 is taken and a second one for 3 is dropped. That is how the reason given for a hang survives
// the closing of the connection that comes after it.
void VantorHostSession::noteLoss (std::uint64_t ofGeneration, const std::string& cause)
{
    {
        const std::lock_guard l (lock);
        // An end the session brought about itself is no loss.
        if (ofGeneration <= lostGeneration || stopping)
            return;
        lostGeneration = ofGeneration;
        lossCause = cause;
        changed.notify_all();
    }

    // Called without the lock, so the callback may use the session's methods.
    if (options.onExtensionLost)
        options.onExtensionLost (cause);
}

// Makes a connection and installs it as the current one; returns an empty string on success,
// otherwise the reason. On failure client, process and generation stay as they were.
std::string VantorHostSession::connectNew()
{
    std::uint64_t thisGeneration = 0;
    {
        const std::lock_guard l (lock);
        // Numbered before connecting because the loss callback carries the number. A failed
        // attempt uses one up, so numbers rise but may have gaps.
        thisGeneration = ++generationsMade;
    }

    auto clientOptions = options.client;
    auto onLost = [this, thisGeneration] (const std::string& what)
    {
        noteLoss (thisGeneration, what);
        {
            const std::lock_guard l (lock);
            lost = true;
            changed.notify_all();
        }

        // With recovery on, a loss is passing and is reported through onRecovery instead.
        if (! options.recover && options.onConnectionLost)
            options.onConnectionLost (what);
    };

    if (! attachedSocket.empty())
    {
        clientOptions.onConnectionLost = [onLost] { onLost ("the extension ended or closed the connection"); };
        auto connected = VantorHostClient::connect (attachedSocket, forwarder, clientOptions);
        if (connected.client == nullptr)
            return "cannot connect to " + attachedSocket + ": " + connected.error;

        const std::lock_guard l (lock);
        client = std::move (connected.client);
        generation = thisGeneration;
        lost = false;
        return {};
    }

    auto launched = VantorExtensionProcess::launch (options.launch);
    if (launched.process == nullptr)
        return "cannot start the extension: " + launched.error;

    auto connected = launched.process->connect (forwarder, onLost, clientOptions);
    if (connected.client == nullptr)
        return "cannot connect to the extension: " + connected.error;

    // Client, generation and lost change together under one lock, so that waitForClient hands out
    // a client with its own number.
    const std::lock_guard l (lock);
    process = std::move (launched.process);
    client = std::move (connected.client);
    generation = thisGeneration;
    lost = false;
    return {};
}

// Returns at once unless a recovery is running, and null if that outlasts loadTimeout. Between a
// loss and the monitor noticing it, recovering is still false, so the caller gets the dead client
// and its request fails with a connection error. Null also comes back when the last restart left
// no client.
std::shared_ptr<VantorHostClient> VantorHostSession::waitForClient (std::uint64_t* generationOut)
{
    std::unique_lock l (lock);
    changed.wait_for (l, options.loadTimeout, [&] { return ! recovering || stopping; });
    if (generationOut != nullptr)
        *generationOut = generation;
    return recovering ? nullptr : client;
}

bool VantorHostSession::isAlive() const
{
    const std::lock_guard l (lock);
    // With recovery on, a lost connection still counts as alive while the old client is in place,
    // as the monitor is about to replace it. Without recovery the loss is final.
    return recovering || (client != nullptr && (! lost || options.recover));
}

pid_t VantorHostSession::extensionPid() const
{
    const std::lock_guard l (lock);
    // Also -1 during a recovery until the new process is connected.
    return process != nullptr ? process->pid() : -1;
}

//==============================================================================
template <auto method, typename Call, typename... Args>
std::invoke_result_t<Call&, VantorHostClient&> VantorHostSession::request (Call&& call, const Args&... args)
{
    {
        // Held only for this step: waitForClient takes the same lock, and so does noteLoad, which
        // must be able to run while the reply is awaited.
        const std::lock_guard l (lock);
        beforeRequest<method> (args...);
    }

    std::uint64_t ofGeneration = 0;
    auto c = waitForClient (&ofGeneration);
    if (c == nullptr)
        return { std::nullopt, "the extension is being restarted and is not back yet", VantorConnectionError::Code::connectionLost };

    auto outcome = call (*c);

    using Code = VantorConnectionError::Code;
    if (! outcome.ok() && (outcome.errorCode == Code::connectionLost || outcome.errorCode == Code::notConnected))
    {
        // The extension's end interrupted the request: say why it ended. The cause comes a
        // moment after the connection closes, once the process is reaped.
        std::unique_lock l (lock);
        // A request sent on generation 3 waits until the loss of 3 or a later one is noted, then
        // carries its cause. If none is noted in ten seconds, or the session is stopping, the
        // original error stays.
        if (changed.wait_for (l, std::chrono::seconds (10), [&] { return lostGeneration >= ofGeneration || stopping; })
            && lostGeneration >= ofGeneration)
            outcome.error = lossCause;
    }

    // Only a recovery replays settings, so a session without one does not store them.
    if (outcome.ok() && options.recover)
    {
        const std::lock_guard l (lock);
        remember<method> (*outcome.value, args...);
    }

    return outcome;
}

using Session = VantorHostSession;
using E = VantorHostEngineXPC;

// What each request sets, by request; the rest remember nothing.
template <>
void Session::beforeRequest<&E::loadPluginWithPath> (const std::string& path)
{
    // Before the request: its outcome may arrive as a notification before its reply.
    settings.requestedPlugin = path;
}

// Forgets the requested plug-in too, so that a recovery brings nothing back after an unload.
template <>
void Session::remember<&E::unloadPluginWithReply> (const Done&)
{
    settings.requestedPlugin.reset();
    settings.loadedPlugin.reset();
    settings.state.reset();
}

// An answered request may still have been refused: the reply then holds an error, and the earlier
// device stays remembered.
template <>
void Session::remember<&E::selectInputDevice> (const std::optional<std::string>& error, const std::string& name)
{
    if (! error)
        settings.inputDevice = name;
}

template <>
void Session::remember<&E::selectOutputDevice> (const std::optional<std::string>& error, const std::string& name)
{
    if (! error)
        settings.outputDevice = name;
}

// These replies carry no error, so any reply means that the value was taken.
template <> void Session::remember<&E::selectInputPair> (const Done&, const std::int64_t& pair) { settings.inputPair = pair; }
template <> void Session::remember<&E::selectOutputPair> (const Done&, const std::int64_t& pair) { settings.outputPair = pair; }
template <> void Session::remember<&E::setMasterGain> (const Done&, const float& gain) { settings.gain = gain; }
template <> void Session::remember<&E::setMuted> (const Done&, const bool& muted) { settings.muted = muted; }
template <> void Session::remember<&E::setInputMonitoring> (const Done&, const bool& enabled) { settings.monitoring = enabled; }
template <> void Session::remember<&E::setMidiInputDevices> (const Done&, const std::vector<std::string>& names) { settings.midiInputs = names; }

// A capture the host application asks for also refreshes what a recovery would restore. Without a
// loaded plug-in there is nothing to restore it to.
template <>
void Session::remember<&E::capturePluginStateWithReply> (const std::optional<VantorValue::Bytes>& state)
{
    if (state.has_value() && settings.loadedPlugin.has_value())
    {
        settings.state = state;
        settings.stateTime = clock_type::now();
    }
}

// Does not keep the bytes given but asks the monitor for a fresh capture. The old flag is combined
// in, so a refused state does not cancel a capture that is already wanted.
template <>
void Session::remember<&E::applyPluginState> (const bool& applied, const VantorValue::Bytes&)
{
    settings.captureWanted = settings.captureWanted || applied;
}

// The reply is a map, and the absence of the error key marks success.
template <>
void Session::remember<&E::setPluginParameterAtIndex> (const VantorValue::Map& result, const std::int64_t&, const double&)
{
    settings.captureWanted = settings.captureWanted || result.count (E::ParameterKeys::error) == 0;
}

// A new process knows nothing of the subscription, so recover has to make it again.
template <>
void Session::remember<&E::subscribeToParameterChangesWithReply> (const Done&)
{
    settings.parameterChangesWanted = true;
}

template <>
void Session::remember<&E::loadPluginPresetWithName> (const std::optional<std::string>& error, const std::string&)
{
    settings.captureWanted = settings.captureWanted || ! error.has_value();
}

// Defines one public method for each entry of the request list. The arguments are passed twice, to
// the client's method and to request, which hands them to beforeRequest and remember; __VA_OPT__
// drops the comma for requests without any.
#define VANTOR_SESSION_FORM(method, name, R, clientForm, serverSide, ...) \
    auto Session::name (VANTOR_MESSAGE_INPUT_PARAMETERS (__VA_ARGS__)) -> Outcome<VantorMessageReplyValue<E::R, Done>> \
    { \
        return request<&E::method> ([&] (VantorHostClient& c) { return c.name (VANTOR_MESSAGE_ARGUMENTS (__VA_ARGS__)); } \
                                    __VA_OPT__ (, VANTOR_MESSAGE_ARGUMENTS (__VA_ARGS__))); \
    }
VANTOR_HOST_REQUESTS (VANTOR_SESSION_FORM)
#undef VANTOR_SESSION_FORM

VantorSharedInputBlock* Session::sharedBlockFor (const std::shared_ptr<VantorHostClient>& c, std::uint64_t ofGeneration)
{
    auto& s = *shared;
    if (s.generation != ofGeneration)
    {
        s.generation = ofGeneration;
        s.block.reset();
        s.nextTry = {};
    }

    // Another sender's block replaced this one: the extension no longer reads it.
    if (s.block != nullptr && s.block->header().retired.load (std::memory_order_relaxed) != 0)
        s.block.reset();

    if (s.block != nullptr || clock_type::now() < s.nextTry)
        return s.block.get();

    s.nextTry = clock_type::now() + std::chrono::seconds (1);
    std::string error;   // pushes go as messages meanwhile
    s.block = vantorOpenSharedInput (*c, error);
    return s.block.get();
}

bool Session::pushAudioInput (VantorValue::Bytes frames, double sampleRate)
{
    std::shared_ptr<VantorHostClient> c;
    std::uint64_t ofGeneration = 0;
    {
        const std::lock_guard l (lock);
        if (recovering || lost)
            return false;
        c = client;
        ofGeneration = generation;
    }

    if (c == nullptr)
        return false;

    if (options.sharedInput)
    {
        const std::lock_guard l (shared->lock);
        if (auto* block = sharedBlockFor (c, ofGeneration))
        {
            auto& [left, right] = shared->scratch;
            const auto n = VantorRemoteAudioFrame::frameCount (frames.size());
            left.resize ((std::size_t) n);
            right.resize ((std::size_t) n);
            VantorRemoteAudioFrame::decode (frames.data(), frames.size(), left.data(), right.data());
            const float* channels[] = { left.data(), right.data() };
            shared->dropped += n - (std::int64_t) block->write (channels, (std::uint32_t) n, sampleRate);
            return true;
        }
    }

    c->engine().pushAudioInput (std::move (frames), sampleRate);
    return true;
}

std::optional<VantorValue::Map> Session::sharedInputFigures() const
{
    std::uint64_t ofGeneration = 0;
    {
        const std::lock_guard l (lock);
        if (recovering || lost)
            return std::nullopt;
        ofGeneration = generation;
    }

    const std::lock_guard l (shared->lock);
    if (shared->block == nullptr || shared->generation != ofGeneration)
        return std::nullopt;

    using K = E::StatsKeys;
    auto& h = shared->block->header();
    // Acquire: the figures of the cycle counted.
    if (h.cycles.load (std::memory_order_acquire) == 0 || h.blockFrames.load (std::memory_order_relaxed) <= 0)
        return std::nullopt;

    const auto waiting = h.waiting.load (std::memory_order_relaxed) + (std::int64_t) shared->block->unread();
    return VantorValue::Map { { K::remoteInputWaiting, VantorValue (waiting) },
                              { K::remoteInputDropped, VantorValue (h.dropped.load (std::memory_order_relaxed) + shared->dropped) },
                              { K::remoteInputPadded, VantorValue (h.padded.load (std::memory_order_relaxed)) },
                              { K::sampleRate, VantorValue (h.deviceRate.load (std::memory_order_relaxed)) },
                              { K::blockSize, VantorValue (h.blockFrames.load (std::memory_order_relaxed)) } };
}

bool Session::usesSharedInput() const
{
    std::uint64_t ofGeneration = 0;
    {
        const std::lock_guard l (lock);
        ofGeneration = generation;
    }
    const std::lock_guard l (shared->lock);
    return shared->block != nullptr && shared->generation == ofGeneration;
}

//==============================================================================
Session::Answer Session::ping (const std::shared_ptr<VantorHostClient>& c)
{
    // Any reply will do; the inventory itself is not used. Only a timeout counts as a hang, as a
    // broken connection reaches the monitor through lost.
    const auto outcome = vantorWaitForReply<VantorValue::Map> (*c, E::Names::fetchDeviceInventory,
                                                               [] (E& e, auto done) { e.fetchDeviceInventoryWithReply (done); },
                                                               options.pingTimeout);
    return outcome.ok() ? Answer::replied : outcome.errorCode == VantorConnectionError::Code::timedOut ? Answer::timedOut : Answer::failed;
}

// Returns false only for a timeout. Other failures return true, because a lost connection is
// handled by the monitor's next round.
bool Session::captureState (const std::shared_ptr<VantorHostClient>& c)
{
    auto captured = vantorWaitForReply<std::optional<VantorValue::Bytes>> (*c, E::Names::capturePluginState,
                                                                           [] (E& e, auto done) { e.capturePluginStateWithReply (done); },
                                                                           options.pingTimeout);
    if (captured.errorCode == VantorConnectionError::Code::timedOut)
        return false;   // a state call that does not return is a hang

    const std::lock_guard l (lock);
    // Checked after the reply, since the plug-in may have been unloaded while it was awaited.
    if (captured.ok() && captured.value->has_value() && settings.loadedPlugin.has_value())
    {
        if (settings.state != *captured.value)
            settings.state = std::move (*captured.value);
        // Renewed even when the bytes are unchanged: a state captured at 0 s and found the same at
        // 5 s is 1 s old in a crash at 6 s.
        settings.stateTime = clock_type::now();
    }
    return true;
}

// One round handles at most one problem, in the order loss, capture, ping. All recoveries run on
// this thread, so two never overlap.
void Session::monitor()
{
    auto lastPing = clock_type::now();

    for (;;)
    {
        std::shared_ptr<VantorHostClient> c;
        bool connectionLost = false, wantCapture = false;
        {
            std::unique_lock l (lock);
            // Wakes at once for a stop, a loss or a wanted capture; the 50 ms limit lets the times
            // for captures and pings be checked.
            changed.wait_for (l, std::chrono::milliseconds (50), [&] { return stopping || lost || settings.captureWanted; });

            if (stopping)
                return;

            connectionLost = lost;
            c = client;
            wantCapture = settings.captureWanted
                       || (settings.loadedPlugin.has_value() && clock_type::now() - settings.stateTime >= options.stateInterval);
            // Cleared under the same lock and before capturing, so that a change made during the
            // capture asks for another one.
            settings.captureWanted = false;
        }

        if (connectionLost)
        {
            recover (false, {});
            // Gives the restarted extension a full pingInterval before it is pinged.
            lastPing = clock_type::now();
            continue;
        }

        if (c == nullptr)
            continue;

        if (wantCapture && ! captureState (c))
        {
            recover (true, "the extension did not return the plug-in's state");
            lastPing = clock_type::now();
            continue;
        }

        if (clock_type::now() - lastPing >= options.pingInterval)
        {
            lastPing = clock_type::now();
            if (ping (c) == Answer::timedOut)
            {
                recover (true, "the extension stopped answering");
                lastPing = clock_type::now();
            }
        }
    }
}

void Session::recover (bool hung, const std::string& hangCause)
{
    const auto started = clock_type::now();
    VantorRecoveryReport report;
    report.hung = hung;

    std::shared_ptr<VantorHostClient> oldClient;
    std::unique_ptr<VantorExtensionProcess> oldProcess;
    Settings remembered;
    std::uint64_t oldGeneration = 0;
    {
        const std::lock_guard l (lock);
        recovering = true;
        oldClient = std::move (client);
        oldProcess = std::move (process);
        remembered = settings;
        oldGeneration = generation;
    }

    char seconds[32];
    std::snprintf (seconds, sizeof (seconds), "%.1f", std::chrono::duration<double> (options.pingTimeout).count());
    const auto hangReport = hangCause + " for " + seconds + " s and was killed";

    // Told before the connection closes, so that the requests it fails carry it.
    if (hung)
        noteLoss (oldGeneration, hangReport);

    if (oldClient != nullptr)
        oldClient->disconnect();
    oldClient.reset();

    if (oldProcess != nullptr)
    {
        if (hung)
            kill (oldProcess->pid(), SIGKILL);
        report.exit = oldProcess->waitForExit (5000);
        if (! report.exit.has_value())
            report.exit = oldProcess->terminate (2000);
        oldProcess.reset();
    }

    report.cause = hung ? hangReport
                        : ! report.exit.has_value() ? std::string ("the extension ended")
                        : (report.exit->signalled ? "the extension was " : "the extension ") + report.exit->describe();

    // A plug-in that takes the extension down again and again soon after each start is given up.
    quickCrashes = clock_type::now() - lastStart < options.quickCrashWindow ? quickCrashes + 1 : 1;
    report.pluginPath = remembered.loadedPlugin.value_or ("");
    report.pluginFailing = remembered.loadedPlugin.has_value() && quickCrashes >= options.quickCrashLimit;

    auto finish = [&]
    {
        report.recoverySeconds = secondsSince (started);
        {
            const std::lock_guard l (lock);
            // Counted before any request can reach the new extension: a pusher tells by it
            // that the figures it gets are a new extension's.
            ++recoveries;
            recovering = false;
            lastStart = clock_type::now();
            if (report.pluginFailing)
            {
                settings.loadedPlugin.reset();
                settings.requestedPlugin.reset();
                settings.state.reset();
                quickCrashes = 0;
            }
            changed.notify_all();
        }
        if (options.onRecovery)
            options.onRecovery (report);
    };

    if (auto error = connectNew(); ! error.empty())
    {
        report.error = error;
        {
            const std::lock_guard l (lock);
            lost = true;   // try again on the next round
        }
        finish();
        return;
    }

    std::shared_ptr<VantorHostClient> c;
    {
        const std::lock_guard l (lock);
        c = client;
    }

    auto step = [&] (const std::string& what, bool ok, const std::string& error)
    {
        if (! ok && report.error.empty())
            report.error = what + ": " + error;
        return ok;
    };

    const auto booted = c->boot (std::max (options.restartBootTimeout, options.pingTimeout));
    if (! step ("boot", booted.ok(), booted.error) && booted.errorCode == VantorConnectionError::Code::timedOut)
    {
        // A restart that hangs is ended and tried again on the next round, with all it was to restore.
        std::shared_ptr<VantorHostClient> hungClient;
        std::unique_ptr<VantorExtensionProcess> hungProcess;
        {
            const std::lock_guard l (lock);
            hungClient = std::move (client);
            hungProcess = std::move (process);
            lost = true;
        }
        c.reset();
        hungClient->disconnect();
        hungClient.reset();
        if (hungProcess != nullptr)
        {
            kill (hungProcess->pid(), SIGKILL);
            hungProcess->waitForExit (5000);
        }
        finish();
        return;
    }

    if (remembered.parameterChangesWanted)
    {
        const auto subscribed = c->subscribeToParameterChanges();
        step ("parameter changes", subscribed.ok(), subscribed.error);
    }

    if (remembered.outputDevice) { auto r = c->selectOutputDevice (*remembered.outputDevice); step ("output device", r.ok(), r.error); }
    if (remembered.outputPair)   { auto r = c->selectOutputPair (*remembered.outputPair); step ("output pair", r.ok(), r.error); }
    if (remembered.inputDevice)  { auto r = c->selectInputDevice (*remembered.inputDevice); step ("input device", r.ok(), r.error); }
    if (remembered.inputPair)    { auto r = c->selectInputPair (*remembered.inputPair); step ("input pair", r.ok(), r.error); }
    if (remembered.gain)         { auto r = c->setMasterGain (*remembered.gain); step ("gain", r.ok(), r.error); }
    if (remembered.muted)        { auto r = c->setMuted (*remembered.muted); step ("mute", r.ok(), r.error); }
    if (remembered.monitoring)   { auto r = c->setInputMonitoring (*remembered.monitoring); step ("monitoring", r.ok(), r.error); }
    if (remembered.midiInputs)   { auto r = c->setMidiInputDevices (*remembered.midiInputs); step ("MIDI inputs", r.ok(), r.error); }

    if (remembered.loadedPlugin.has_value() && ! report.pluginFailing)
    {
        std::uint64_t before = 0;
        {
            const std::lock_guard l (lock);
            before = loadsSeen;
        }

        const auto loaded = c->loadPlugin (*remembered.loadedPlugin);
        bool succeeded = false;

        if (step ("reload", loaded.ok(), loaded.error))
        {
            std::unique_lock l (lock);
            if (changed.wait_for (l, options.loadTimeout, [&] { return loadsSeen > before || lost; }) && loadsSeen > before)
                succeeded = lastLoadSucceeded;
        }

        report.pluginRestored = succeeded;

        if (succeeded && remembered.state.has_value())
        {
            const auto applied = c->applyPluginState (*remembered.state);
            if (step ("state", applied.ok() && *applied.value, applied.ok() ? "not applied" : applied.error))
                report.stateAgeSeconds = secondsSince (remembered.stateTime);
        }

        const std::lock_guard l (lock);
        settings.loadedPlugin = succeeded ? remembered.loadedPlugin : std::nullopt;
    }

    finish();
}
