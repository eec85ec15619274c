#include "VantorMessageTick.h"

#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>

struct VantorMessageTick::State
{
    std::function<void()> onTick;
    // -1 once stopped: a tick the message loop gathered before stop() may still be called.
    int fd = -1;
};

VantorMessageTick::VantorMessageTick (std::function<void()> onTick)
    : state (std::make_shared<State>())
{
    state->onTick = std::move (onTick);
    fallback.tick = [s = state] { s->onTick(); };
}

VantorMessageTick::~VantorMessageTick()
{
    stop();
}

void VantorMessageTick::startHz (int hz)
{
    JUCE_ASSERT_MESSAGE_THREAD
    stop();
    hz = juce::jlimit (1, 1000, hz);

    const int fd = ::timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
    {
        fallback.startTimerHz (hz);
        return;
    }

    const long periodNs = 1000000000L / hz;
    itimerspec period {};
    period.it_interval.tv_sec = periodNs / 1000000000L;
    period.it_interval.tv_nsec = periodNs % 1000000000L;
    period.it_value = period.it_interval;
    ::timerfd_settime (fd, 0, &period, nullptr);

    state->fd = fd;
    juce::LinuxEventLoop::registerFdCallback (fd, [s = state] (int)
    {
        if (s->fd < 0)
            return;

        // Ticks missed while the message thread was busy are one tick, as with a juce::Timer.
        std::uint64_t expirations = 0;
        while (::read (s->fd, &expirations, sizeof (expirations)) == (ssize_t) sizeof (expirations))
        {}

        s->onTick();
    });
}

void VantorMessageTick::stop()
{
    JUCE_ASSERT_MESSAGE_THREAD
    fallback.stopTimer();

    if (state->fd < 0)
        return;

    juce::LinuxEventLoop::unregisterFdCallback (state->fd);
    ::close (state->fd);
    state->fd = -1;
}
