#include "VantorHostSession.h"

#include <pthread.h>

#include <signal.h>

#include <cstdio>

using clock_type = std::chrono::steady_clock;

namespace
{
    double secondsSince (clock_type::time_point t)
    {
        return std::chrono::duration<double> (clock_type::now() - t).count();
    }
}

std::string VantorRecoveryReport::describe() const
{
    char text[160];
    std::string s = cause;

    if (! error.empty())
        return s + "; the restart failed: " + error;

    std::snprintf (text, sizeof (text), "; restarted in %.2f s", recoverySeconds);
    s += text;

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
    Forwarder (VantorHostSession& s, std::shared_ptr<VantorHostClientXPC> t) : session (&s), target (std::move (t)) {}

    void detach()
    {
        const std::lock_guard l (lock);
        session = nullptr;
    }

    void engineBooted() override
    {
        const std::lock_guard l (lock);
        if (session != nullptr && ! session->isRecoveringNow() && target != nullptr)
            target->engineBooted();
    }

    void loadCompletedWithName (std::optional<std::string> name, double w, double h, bool resizable,
                                double minW, double minH, double maxW, double maxH, std::optional<std::string> error) override
    {
        const std::lock_guard l (lock);
        if (session == nullptr)
            return;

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
        const std::lock_guard l (lock);
        if (session != nullptr && target != nullptr)
            target->pluginParameterChangedAtIndex (index, value);
    }

private:
    std::mutex lock;
    VantorHostSession* session;
    std::shared_ptr<VantorHostClientXPC> target;
};

bool VantorHostSession::isRecoveringNow() const
{
    const std::lock_guard l (lock);
    return recovering;
}

bool VantorHostSession::noteLoad (bool succeeded)
{
    const std::lock_guard l (lock);
    ++loadsSeen;
    lastLoadSucceeded = succeeded;

    if (! recovering)
    {
        // Only a load the host application asked for changes what is remembered.
        settings.loadedPlugin = succeeded ? settings.requestedPlugin : std::nullopt;
        settings.state.reset();
        settings.captureWanted = succeeded;
    }

    changed.notify_all();
    return ! recovering;
}

//==============================================================================
VantorHostSession::VantorHostSession (Options o) : options (std::move (o))
{
    forwarder = std::make_shared<Forwarder> (*this, options.notifications);
}

VantorHostSession::StartResult VantorHostSession::start (Options options)
{
    std::unique_ptr<VantorHostSession> session (new VantorHostSession (std::move (options)));

    if (auto error = session->connectNew(); ! error.empty())
        return { nullptr, error };

    if (session->options.recover)
        session->monitorThread = std::thread ([s = session.get()]
        {
            pthread_setname_np (pthread_self(), "vantor-monitor");
            s->monitor();
        });

    return { std::move (session), {} };
}

VantorHostSession::StartResult VantorHostSession::attach (const std::string& socketPath, Options options)
{
    options.recover = false;
    std::unique_ptr<VantorHostSession> session (new VantorHostSession (std::move (options)));
    session->attachedSocket = socketPath;

    if (auto error = session->connectNew(); ! error.empty())
        return { nullptr, error };

    return { std::move (session), {} };
}

VantorHostSession::~VantorHostSession()
{
    {
        const std::lock_guard l (lock);
        stopping = true;
        changed.notify_all();
    }

    if (monitorThread.joinable())
        monitorThread.join();

    forwarder->detach();

    std::shared_ptr<VantorHostClient> c;
    std::unique_ptr<VantorExtensionProcess> p;
    {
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

std::string VantorHostSession::connectNew()
{
    auto clientOptions = options.client;
    auto onLost = [this] (const std::string& what)
    {
        {
            const std::lock_guard l (lock);
            lost = true;
            changed.notify_all();
        }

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
        lost = false;
        return {};
    }

    auto launched = VantorExtensionProcess::launch (options.launch);
    if (launched.process == nullptr)
        return "cannot start the extension: " + launched.error;

    auto connected = launched.process->connect (forwarder, onLost, clientOptions);
    if (connected.client == nullptr)
        return "cannot connect to the extension: " + connected.error;

    const std::lock_guard l (lock);
    process = std::move (launched.process);
    client = std::move (connected.client);
    lost = false;
    return {};
}

std::shared_ptr<VantorHostClient> VantorHostSession::waitForClient()
{
    std::unique_lock l (lock);
    changed.wait_for (l, options.loadTimeout, [&] { return ! recovering || stopping; });
    return recovering ? nullptr : client;
}

bool VantorHostSession::isAlive() const
{
    const std::lock_guard l (lock);
    return recovering || (client != nullptr && (! lost || options.recover));
}

pid_t VantorHostSession::extensionPid() const
{
    const std::lock_guard l (lock);
    return process != nullptr ? process->pid() : -1;
}

//==============================================================================
template <typename T, typename Call, typename Remember>
VantorHostSession::Outcome<T> VantorHostSession::request (Call&& call, Remember&& remember)
{
    auto c = waitForClient();
    if (c == nullptr)
        return { std::nullopt, "the extension is being restarted and is not back yet", VantorConnectionError::Code::connectionLost };

    auto outcome = call (*c);

    if (outcome.ok() && options.recover)
    {
        const std::lock_guard l (lock);
        remember (*outcome.value);
    }

    return outcome;
}

using Session = VantorHostSession;

Session::Outcome<Session::Done> Session::boot()
{
    return request<Done> ([] (VantorHostClient& c) { return c.boot(); }, [] (const Done&) {});
}

Session::Outcome<Session::Done> Session::loadPlugin (const std::string& path)
{
    {
        const std::lock_guard l (lock);
        settings.requestedPlugin = path;
    }
    return request<Done> ([&] (VantorHostClient& c) { return c.loadPlugin (path); }, [] (const Done&) {});
}

Session::Outcome<Session::Done> Session::unloadPlugin()
{
    return request<Done> ([] (VantorHostClient& c) { return c.unloadPlugin(); }, [this] (const Done&)
    {
        settings.requestedPlugin.reset();
        settings.loadedPlugin.reset();
        settings.state.reset();
    });
}

Session::Outcome<std::optional<std::string>> Session::selectInputDevice (const std::string& name)
{
    return request<std::optional<std::string>> ([&] (VantorHostClient& c) { return c.selectInputDevice (name); },
                                                 [&] (const std::optional<std::string>& error) { if (! error) settings.inputDevice = name; });
}

Session::Outcome<std::optional<std::string>> Session::selectOutputDevice (const std::string& name)
{
    return request<std::optional<std::string>> ([&] (VantorHostClient& c) { return c.selectOutputDevice (name); },
                                                 [&] (const std::optional<std::string>& error) { if (! error) settings.outputDevice = name; });
}

Session::Outcome<Session::Done> Session::selectInputPair (std::int64_t pair)
{
    return request<Done> ([&] (VantorHostClient& c) { return c.selectInputPair (pair); }, [&] (const Done&) { settings.inputPair = pair; });
}

Session::Outcome<Session::Done> Session::selectOutputPair (std::int64_t pair)
{
    return request<Done> ([&] (VantorHostClient& c) { return c.selectOutputPair (pair); }, [&] (const Done&) { settings.outputPair = pair; });
}

Session::Outcome<Session::Done> Session::setMasterGain (float gain)
{
    return request<Done> ([&] (VantorHostClient& c) { return c.setMasterGain (gain); }, [&] (const Done&) { settings.gain = gain; });
}

Session::Outcome<Session::Done> Session::setMuted (bool muted)
{
    return request<Done> ([&] (VantorHostClient& c) { return c.setMuted (muted); }, [&] (const Done&) { settings.muted = muted; });
}

Session::Outcome<Session::Done> Session::setInputMonitoring (bool enabled)
{
    return request<Done> ([&] (VantorHostClient& c) { return c.setInputMonitoring (enabled); }, [&] (const Done&) { settings.monitoring = enabled; });
}

Session::Outcome<Session::Done> Session::setMidiInputDevices (const std::vector<std::string>& names)
{
    return request<Done> ([&] (VantorHostClient& c) { return c.setMidiInputDevices (names); }, [&] (const Done&) { settings.midiInputs = names; });
}

Session::Outcome<Session::Done> Session::resizeEditor (double width, double height)
{
    return request<Done> ([&] (VantorHostClient& c) { return c.resizeEditor (width, height); }, [] (const Done&) {});
}

Session::Outcome<VantorValue::Map> Session::fetchDeviceInventory()
{
    return request<VantorValue::Map> ([] (VantorHostClient& c) { return c.fetchDeviceInventory(); }, [] (const VantorValue::Map&) {});
}

Session::Outcome<VantorValue::Map> Session::fetchEngineStats()
{
    return request<VantorValue::Map> ([] (VantorHostClient& c) { return c.fetchEngineStats(); }, [] (const VantorValue::Map&) {});
}

Session::Outcome<VantorValue::Array> Session::fetchParameters()
{
    return request<VantorValue::Array> ([] (VantorHostClient& c) { return c.fetchParameters(); }, [] (const VantorValue::Array&) {});
}

Session::Outcome<std::optional<VantorValue::Bytes>> Session::capturePluginState()
{
    return request<std::optional<VantorValue::Bytes>> ([] (VantorHostClient& c) { return c.capturePluginState(); },
                                                       [this] (const std::optional<VantorValue::Bytes>& state)
    {
        if (state.has_value() && settings.loadedPlugin.has_value())
        {
            settings.state = state;
            settings.stateTime = clock_type::now();
        }
    });
}

Session::Outcome<bool> Session::applyPluginState (const VantorValue::Bytes& state)
{
    return request<bool> ([&] (VantorHostClient& c) { return c.applyPluginState (state); },
                          [this] (bool applied) { settings.captureWanted = settings.captureWanted || applied; });
}

Session::Outcome<VantorValue::Map> Session::setPluginParameter (std::int64_t index, double value)
{
    return request<VantorValue::Map> ([&] (VantorHostClient& c) { return c.setPluginParameter (index, value); },
                                      [this] (const VantorValue::Map& result)
    {
        settings.captureWanted = settings.captureWanted || result.count (VantorHostEngineXPC::ParameterKeys::error) == 0;
    });
}

Session::Outcome<VantorValue::Map> Session::findPluginParameterValue (std::int64_t index, const std::string& text)
{
    return request<VantorValue::Map> ([&] (VantorHostClient& c) { return c.findPluginParameterValue (index, text); }, [] (const VantorValue::Map&) {});
}

Session::Outcome<Session::Done> Session::subscribeToParameterChanges()
{
    return request<Done> ([] (VantorHostClient& c) { return c.subscribeToParameterChanges(); },
                          [this] (const Done&) { settings.parameterChangesWanted = true; });
}

Session::Outcome<VantorValue::Array> Session::fetchPluginPresets()
{
    return request<VantorValue::Array> ([] (VantorHostClient& c) { return c.fetchPluginPresets(); }, [] (const VantorValue::Array&) {});
}

Session::Outcome<std::optional<std::string>> Session::loadPluginPreset (const std::string& name)
{
    return request<std::optional<std::string>> ([&] (VantorHostClient& c) { return c.loadPluginPreset (name); },
                                                 [this] (const std::optional<std::string>& error)
    {
        settings.captureWanted = settings.captureWanted || ! error.has_value();
    });
}

void Session::pushAudioInput (VantorValue::Bytes frames, double sampleRate)
{
    std::shared_ptr<VantorHostClient> c;
    {
        const std::lock_guard l (lock);
        if (recovering || lost)
            return;
        c = client;
    }

    if (c != nullptr)
        c->engine().pushAudioInput (std::move (frames), sampleRate);
}

//==============================================================================
Session::Answer Session::ping (const std::shared_ptr<VantorHostClient>& c)
{
    struct Shared
    {
        std::mutex lock;
        std::condition_variable done;
        std::optional<Answer> answer;
    };
    auto shared = std::make_shared<Shared>();
    auto finish = [shared] (Answer a)
    {
        const std::lock_guard l (shared->lock);
        if (! shared->answer)
            shared->answer = a;
        shared->done.notify_all();
    };

    c->engineWithErrorHandler ([finish] (const VantorConnectionError&) { finish (Answer::failed); })
        ->fetchDeviceInventoryWithReply ([finish] (VantorValue::Map) { finish (Answer::replied); });

    std::unique_lock l (shared->lock);
    shared->done.wait_for (l, options.pingTimeout, [&] { return shared->answer.has_value(); });
    return shared->answer.value_or (Answer::timedOut);
}

bool Session::captureState (const std::shared_ptr<VantorHostClient>& c)
{
    struct Shared
    {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::optional<VantorValue::Bytes> state;
    };
    auto shared = std::make_shared<Shared>();

    c->engineWithErrorHandler ([shared] (const VantorConnectionError&)
    {
        const std::lock_guard l (shared->lock);
        shared->finished = true;
        shared->done.notify_all();
    })->capturePluginStateWithReply ([shared] (std::optional<VantorValue::Bytes> state)
    {
        const std::lock_guard l (shared->lock);
        shared->state = std::move (state);
        shared->finished = true;
        shared->done.notify_all();
    });

    {
        std::unique_lock l (shared->lock);
        if (! shared->done.wait_for (l, options.pingTimeout, [&] { return shared->finished; }))
            return false;   // a state call that does not return is a hang
    }

    const std::lock_guard l (lock);
    if (shared->state.has_value() && settings.loadedPlugin.has_value())
    {
        if (settings.state != shared->state)
            settings.state = std::move (shared->state);
        settings.stateTime = clock_type::now();
    }
    return true;
}

void Session::monitor()
{
    auto lastPing = clock_type::now();

    for (;;)
    {
        std::shared_ptr<VantorHostClient> c;
        bool connectionLost = false, wantCapture = false;
        {
            std::unique_lock l (lock);
            changed.wait_for (l, std::chrono::milliseconds (50), [&] { return stopping || lost || settings.captureWanted; });

            if (stopping)
                return;

            connectionLost = lost;
            c = client;
            wantCapture = settings.captureWanted
                       || (settings.loadedPlugin.has_value() && clock_type::now() - settings.stateTime >= options.stateInterval);
            settings.captureWanted = false;
        }

        if (connectionLost)
        {
            recover (false, {});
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
    {
        const std::lock_guard l (lock);
        recovering = true;
        oldClient = std::move (client);
        oldProcess = std::move (process);
        remembered = settings;
    }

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

    char seconds[32];
    std::snprintf (seconds, sizeof (seconds), "%.1f", std::chrono::duration<double> (options.pingTimeout).count());
    report.cause = hung ? hangCause + " for " + seconds + " s and was killed"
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
        ++recoveries;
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

    const auto booted = c->boot();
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
