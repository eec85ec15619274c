#include "VantorAudioThreadWatch.h"

#include <algorithm>
#include <pthread.h>

using Clock = std::chrono::steady_clock;

struct VantorAudioThreadWatch::State
{
    std::weak_ptr<VantorHost> host;
    std::function<void (const std::string&)> report;

    // The engine's, taken once before the watch's thread starts (null without an engine).
    std::shared_ptr<const std::atomic<juce::uint64>> tally;

    std::atomic<bool> alive { true }, checkPending { false }, stalled { false };
    std::atomic<Clock::rep> lastMoveSeen { Clock::now().time_since_epoch().count() };

    // Message thread only.
    juce::uint64 lastBlocks = 0;
    bool knowBlocks = false;
    Clock::time_point lastChange = Clock::now();

    void check();
};

void VantorAudioThreadWatch::State::check()
{
    const auto facade = host.lock();
    auto* engine = facade != nullptr ? facade->engine() : nullptr;
    if (engine == nullptr || tally == nullptr)
        return;

    const auto f = engine->getFigures (false);
    const auto blocks = tally->load (std::memory_order_relaxed);
    const auto now = Clock::now();
    const bool moved = ! knowBlocks || blocks != lastBlocks;

    if (moved || ! f.deviceRunning || f.sampleRate <= 0 || f.blockSize <= 0)
    {
        if (stalled && moved)
            report ("VantorHostExtension: the audio device's thread runs again");

        stalled = false;
        // Blocks that flowed since the last check came no earlier than the watch last saw them move.
        lastChange = moved && knowBlocks && f.deviceRunning ? std::max (lastChange, Clock::time_point (Clock::duration (lastMoveSeen.load())))
                                                            : now;
        lastBlocks = blocks;
        knowBlocks = true;
        return;
    }

    const auto periodMs = 1000.0 * f.blockSize / f.sampleRate;
    const auto silentMs = std::chrono::duration<double, std::milli> (now - lastChange).count();

    if (! stalled && silentMs >= std::max ((double) minimumMs, minimumPeriods * periodMs))
    {
        stalled = true;
        report ("VantorHostExtension: the audio device runs but its thread has not called the engine for "
                + std::to_string ((int) silentMs) + " ms (" + std::to_string ((int) (silentMs / periodMs)) + " periods)");
    }
}

VantorAudioThreadWatch::VantorAudioThreadWatch (std::weak_ptr<VantorHost> h, std::function<void (const std::string&)> r)
    : state (std::make_shared<State>())
{
    state->host = std::move (h);
    state->report = std::move (r);
    if (const auto facade = state->host.lock(); facade != nullptr && facade->engine() != nullptr)
        state->tally = facade->engine()->getBlockTally();
    state->check();
    thread = std::thread ([this] { run(); });
}

VantorAudioThreadWatch::~VantorAudioThreadWatch()
{
    {
        const std::lock_guard l (lock);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
    state->alive = false;
}

void VantorAudioThreadWatch::run()
{
    pthread_setname_np (pthread_self(), "vantor-watch");
    juce::uint64 seen = 0;
    bool haveSeen = false;
    std::unique_lock l (lock);

    while (! wake.wait_for (l, std::chrono::milliseconds (checkMs), [this] { return stopping; }))
    {
        const auto& tally = state->tally;
        const auto blocks = tally != nullptr ? tally->load (std::memory_order_relaxed) : 0;
        const bool moved = tally != nullptr && haveSeen && blocks != seen;
        seen = blocks;
        haveSeen = tally != nullptr;

        if (moved)
            state->lastMoveSeen = Clock::now().time_since_epoch().count();

        // One check waits at a time: a hung message thread does not pile them up.
        if ((! moved || state->stalled) && ! state->checkPending.exchange (true))
            juce::MessageManager::callAsync ([s = state]
            {
                s->checkPending = false;
                if (s->alive)
                    s->check();
            });
    }
}
