#pragma once

#include "VantorExtensionProcess.h"
#include "VantorHostClient.h"
#include "VantorHostSession.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace VantorCtl
{
/** Where vantorctl's results go: readable lines, or one JSON object per line with --json.
    Replies and results go to standard output, errors and progress to standard error (in JSON
    mode a failed request is a reply object with "error" on standard output). Any thread. */
class Output
{
public:
    explicit Output (bool asJson) : jsonLines (asJson) {}

    bool isJson() const noexcept { return jsonLines; }

    void reply (const std::string& name, nlohmann::json fields, const std::string& text);
    /** Text mode prints text when it is not empty. */
    void notification (const std::string& name, nlohmann::json fields, const std::string& text);
    void error (const std::string& name, const std::string& text);
    void usageError (const std::string& text);
    void note (const std::string& text);
    /** A line that replaces itself on a terminal; JSON mode prints it as a "progress" object. */
    void progress (const std::string& name, nlohmann::json fields, const std::string& text);
    void endProgress();

private:
    static std::string oneLine (std::string);

    const bool jsonLines;
    std::mutex lock;
    bool progressShown = false;
};

//==============================================================================
/** The notifications of the extension, printed as they arrive and kept for the commands
    that wait for them (a load's result). */
class VantorCtlNotifications : public VantorHostClientXPC
{
public:
    explicit VantorCtlNotifications (Output& output) : out (output) {}

    struct LoadResult
    {
        std::optional<std::string> name, error;
        double width = 0, height = 0;
        bool resizable = false;
        bool extensionLost = false;
    };

    void engineBooted() override;
    void loadCompletedWithName (std::optional<std::string> name, double editorWidth, double editorHeight, bool resizable,
                                double minWidth, double minHeight, double maxWidth, double maxHeight,
                                std::optional<std::string> error) override;
    void editorSizeChangedWithWidth (double width, double height) override;
    void deviceListChanged() override;
    /** Kept, not printed: `watch` prints them with the parameters' names. */
    void pluginParameterChangedAtIndex (std::int64_t index, double value) override;

    struct ParameterChange
    {
        std::int64_t index = 0;
        double value = 0;
    };
    /** The changes since the last call, waiting at most `timeout` for the first. */
    std::vector<ParameterChange> takeParameterChanges (std::chrono::milliseconds timeout);

    std::uint64_t loadsSeen();
    std::uint64_t sizesSeen();
    /** The editor's size as last told (by a load or a size notification); 0 x 0 without one. */
    std::pair<double, double> editorSize();
    void forgetEditor();
    /** The editor's size once it has settled after `seen` size notifications (no further one
        within `quiet`), or none when the first does not come within `timeout`. */
    std::optional<std::pair<double, double>> waitForSizeAfter (std::uint64_t seen, std::chrono::milliseconds timeout, std::chrono::milliseconds quiet);
    /** The first load result after `seen` results, or none after the time-out. With
        `lossesSeen`, it also ends when the extension is lost after that many losses: then
        the result's error is the cause, and extensionLost is set. */
    std::optional<LoadResult> waitForLoadAfter (std::uint64_t seen, std::chrono::milliseconds timeout,
                                                std::optional<std::uint64_t> lossesSeen = {});

    /** The extension ended or hung (before any restart). */
    void extensionLost (const std::string& cause);
    std::uint64_t lossesSeen();

private:
    Output& out;
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t loads = 0, sizes = 0, losses = 0;
    std::string lastLoss;
    LoadResult lastLoad;
    std::pair<double, double> lastSize;
    std::vector<ParameterChange> parameterChanges;
};

//==============================================================================
/** One connection to an extension: one that this program started (and ends with it, and
    restarts when it crashes or hangs if asked to), or one already running on a socket. */
class Session
{
public:
    struct Options
    {
        std::string socketPath;   // empty: start an extension
        std::string executable;
        std::string logPath;
        std::chrono::milliseconds timeout { 60000 };
        bool recover = false;
        std::chrono::milliseconds pingTimeout { 5000 };
        std::chrono::milliseconds stateInterval { 10000 };
        bool genericEditor = true;
        /** Once the session gives a crashing plug-in up, with why (the monitor's thread). */
        std::function<void (const std::string& why)> onGaveUp;
    };

    struct OpenResult
    {
        std::unique_ptr<Session> session;
        std::string error;
    };

    static OpenResult open (const Options&, Output&);

    VantorHostSession& host() noexcept { return *hostSession; }
    VantorCtlNotifications& notifications() noexcept { return *notes; }
    std::chrono::milliseconds timeout() const noexcept { return waitLimit; }

private:
    Session() = default;

    std::shared_ptr<VantorCtlNotifications> notes;
    std::unique_ptr<VantorHostSession> hostSession;
    std::chrono::milliseconds waitLimit { 60000 };
};
} // namespace VantorCtl
