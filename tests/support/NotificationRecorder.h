#pragma once

// Records what arrives through the connection, for tests on both of its ends. JUCE-free.

#include "VantorHostClientXPC.h"
#include "VantorHostMessages.h"
#include "VantorValue.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::test
{
    struct Call
    {
        std::string name;
        VantorValueList arguments;
    };

    /** Records calls by name with their arguments. Any thread. */
    class CallRecorder
    {
    public:
        std::vector<Call> calls() const;
        std::size_t callCount() const;

        /** Waits until condition holds on the calls so far, woken by each new call. */
        bool waitForCalls (const std::function<bool (const std::vector<Call>&)>& condition, int timeoutMs = 60000) const;

    protected:
        void record (std::string name, VantorValueList args);

    private:
        mutable std::mutex recordLock;
        mutable std::condition_variable recordedMore;
        std::vector<Call> recorded;
    };

    /** Every notification a client received, in order, under the names the connection gives
        them (VantorHostClientXPC::Names) and with their arguments; with readable views of
        them for the tests. Notifications arrive on the connection's thread. */
    class NotificationRecorder : public VantorHostClientXPC, public CallRecorder
    {
    public:
        struct Load
        {
            std::optional<std::string> name;
            double width = 0, height = 0;
            bool resizable = false;
            double minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
            std::optional<std::string> error;
        };

        // Each notification of the message list, recorded with its wire values.
        #define VANTOR_RECORDED_NOTIFICATION(method, name, ...) void method (VANTOR_MESSAGE_PARAMETERS (__VA_ARGS__)) override;
        VANTOR_HOST_NOTIFICATIONS (VANTOR_RECORDED_NOTIFICATION)
        #undef VANTOR_RECORDED_NOTIFICATION

        /** The notifications so far by short name: "engineBooted", "load", "size", "devices",
            "parameter". */
        std::vector<std::string> names() const;
        int count (const std::string& shortName) const;
        std::vector<Load> loads() const;
        std::vector<std::pair<double, double>> sizes() const;
        /** (index, value) of each "parameter" notification. */
        std::vector<std::pair<std::int64_t, double>> parameterChanges() const;

        /** Waits (running no message loop: the notifications come from another process or
            thread) until the condition on this object holds. */
        bool waitFor (const std::function<bool (const NotificationRecorder&)>& condition, int timeoutMs = 60000) const;
    };
}
