#pragma once

// The one blocking wait for a request's reply: the client's blocking forms and the session's
// watchdog use it. Internal, not installed.

#include "VantorHostClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

/** Sends one request through issue (given a proxy of its own and the callback for the reply's
    value) and waits at most limit: the value, or the failure that reached the proxy's error
    handler, or timedOut. A reply or failure that comes later is ignored. Not from the
    connection's delivery thread (the caller checks). */
template <typename T, typename Issue>
VantorHostClient::Outcome<T> vantorWaitForReply (const VantorHostClient& client, const char* messageName, Issue&& issue,
                                                 std::chrono::milliseconds limit)
{
    using Outcome = VantorHostClient::Outcome<T>;

    struct Shared
    {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::atomic<bool> ready { false };
        Outcome outcome;
    };
    auto shared = std::make_shared<Shared>();

    auto finish = [shared] (Outcome o)
    {
        std::lock_guard<std::mutex> l (shared->lock);
        if (shared->finished)
            return;
        shared->outcome = std::move (o);
        shared->finished = true;
        shared->ready.store (true, std::memory_order_release);
        shared->done.notify_all();
    };

    auto proxy = client.engineWithErrorHandler ([finish] (const VantorConnectionError& e)
    {
        finish ({ std::nullopt, e.description, e.code });
    });

    issue (*proxy, [finish] (T value) { finish ({ std::move (value), {}, std::nullopt }); });

    // Most replies come within tens of microseconds; yielding that long first saves the
    // waiting thread a wake-up, which is most of a round trip's cost.
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds (100);
    while (! shared->ready.load (std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil)
        std::this_thread::yield();

    std::unique_lock<std::mutex> l (shared->lock);
    if (! shared->done.wait_for (l, limit, [&] { return shared->finished; }))
    {
        shared->finished = true;
        return { std::nullopt, "No reply to " + std::string (messageName) + " within " + std::to_string (limit.count()) + " ms",
                 VantorConnectionError::Code::timedOut };
    }
    return std::move (shared->outcome);
}
