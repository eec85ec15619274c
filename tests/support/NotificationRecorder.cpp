/*
 * Stores each incoming notification as a name with its wire values, and derives all typed views
 * from that one list on demand. The receiving thread appends under recordLock and then wakes
 * waiters; a test thread works on copies from calls(), so it never holds the lock while it
 * converts values or evaluates a condition. The views read arguments by position, so their indices
 * have to follow the parameter order of the message list.
 */
#include "NotificationRecorder.h"

#include <algorithm>
#include <chrono>

namespace vantor::test
{
    using Names = VantorHostClientXPC::Names;

    void CallRecorder::record (std::string name, VantorValueList args)
    {
        {
            // The lock ends with this block, so a woken waiter doesn't run straight into a mutex
            // still held here.
            std::lock_guard<std::mutex> l (recordLock);
            recorded.push_back ({ std::move (name), std::move (args) });
        }

        recordedMore.notify_all();
    }

    std::vector<Call> CallRecorder::calls() const
    {
        std::lock_guard<std::mutex> l (recordLock);
        return recorded;
    }

    std::size_t CallRecorder::callCount() const
    {
        std::lock_guard<std::mutex> l (recordLock);
        return recorded.size();
    }

    // The condition is evaluated at least twice before false is returned, even with a time-out of
    // 0: once at the start and once after the deadline.
    bool CallRecorder::waitForCalls (const std::function<bool (const std::vector<Call>&)>& condition, int timeoutMs) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            // The condition sees a copy, so it may call back into this object.
            if (condition (calls()))
                return true;

            // A call recorded between the check above and this lock sends its wake-up before
            // anyone waits. The 50 ms limit below bounds that delay, and a spurious wake-up merely
            // repeats the check.
            std::unique_lock<std::mutex> l (recordLock);

            // Woken by a new call, or every 50 ms for a condition that also looks elsewhere.
            recordedMore.wait_until (l, std::min (deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds (50)));

            if (std::chrono::steady_clock::now() >= deadline)
            {
                // calls() takes the same non-recursive mutex, so holding it here would deadlock.
                l.unlock();
                return condition (calls());
            }
        }
    }

    // Generates one override per entry of the message list, so a notification added there is
    // recorded without further code here.
    #define VANTOR_RECORDED_NOTIFICATION(method, name, ...) \
        void NotificationRecorder::method (VANTOR_MESSAGE_PARAMETERS (__VA_ARGS__)) \
        { \
            record (Names::name, { VANTOR_MESSAGE_VALUES (__VA_ARGS__) }); \
        }
    VANTOR_HOST_NOTIFICATIONS (VANTOR_RECORDED_NOTIFICATION)
    #undef VANTOR_RECORDED_NOTIFICATION

    namespace
    {
        std::string shortName (const std::string& name)
        {
            // Names without a short form pass through unchanged.
            if (name == Names::loadCompleted)          return "load";
            if (name == Names::editorSizeChanged)      return "size";
            if (name == Names::deviceListChanged)      return "devices";
            if (name == Names::pluginParameterChanged) return "parameter";
            return name;
        }

        // A nil value becomes an empty optional, which keeps "no string" distinct from an empty
        // one.
        std::optional<std::string> optionalString (const VantorValue& v)
        {
            return v.is (VantorValue::Kind::nil) ? std::nullopt : std::optional<std::string> (v.asString());
        }
    }

    std::vector<std::string> NotificationRecorder::names() const
    {
        std::vector<std::string> result;
        for (const auto& c : calls())
            result.push_back (shortName (c.name));
        return result;
    }

    // Compares short names, so a load is counted under "load".
    int NotificationRecorder::count (const std::string& name) const
    {
        const auto all = names();
        return static_cast<int> (std::count (all.begin(), all.end(), name));
    }

    std::vector<NotificationRecorder::Load> NotificationRecorder::loads() const
    {
        std::vector<Load> result;
        for (const auto& c : calls())
        {
            if (c.name != Names::loadCompleted)
                continue;
            const auto& a = c.arguments;
            // Braced initialisation fills Load in declaration order: a[0] is the name, a[1] and
            // a[2] the size, a[3] resizable, a[4] to a[7] the limits, a[8] the error.
            result.push_back ({ optionalString (a[0]), a[1].asDouble(), a[2].asDouble(), a[3].asBool(),
                                a[4].asDouble(), a[5].asDouble(), a[6].asDouble(), a[7].asDouble(), optionalString (a[8]) });
        }
        return result;
    }

    std::vector<std::pair<double, double>> NotificationRecorder::sizes() const
    {
        std::vector<std::pair<double, double>> result;
        for (const auto& c : calls())
            if (c.name == Names::editorSizeChanged)
                result.emplace_back (c.arguments[0].asDouble(), c.arguments[1].asDouble());
        return result;
    }

    std::vector<std::pair<std::int64_t, double>> NotificationRecorder::parameterChanges() const
    {
        std::vector<std::pair<std::int64_t, double>> result;
        for (const auto& c : calls())
            if (c.name == Names::pluginParameterChanged)
                result.emplace_back (c.arguments[0].asInteger(), c.arguments[1].asDouble());
        return result;
    }

    bool NotificationRecorder::waitFor (const std::function<bool (const NotificationRecorder&)>& condition, int timeoutMs) const
    {
        // The copied list is ignored, since the condition reads this object through its own views.
        return waitForCalls ([&] (const std::vector<Call>&) { return condition (*this); }, timeoutMs);
    }
}
