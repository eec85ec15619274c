#pragma once

#include <string>
#include <sys/types.h>

namespace vantor::test
{
    /** A private JACK server with the dummy backend, started for one test and stopped after
        it. While it lives, JACK_DEFAULT_SERVER names it, so JUCE's JACK device type and
        JackProbe find it. */
    class ScopedJackServer
    {
    public:
        struct Options
        {
            int sampleRate = 48000;
            int period = 256;
            int captureChannels = 2;
            int playbackChannels = 8;
            /** Off for tests where clients die: a synchronous server waits for a dead client. */
            bool synchronous = true;
        };

        ScopedJackServer();
        explicit ScopedJackServer (Options);
        ~ScopedJackServer();

        ScopedJackServer (const ScopedJackServer&) = delete;
        ScopedJackServer& operator= (const ScopedJackServer&) = delete;

        /** True once the server answers clients. */
        bool isRunning() const noexcept { return running; }
        const std::string& getName() const noexcept { return name; }
        const Options& getOptions() const noexcept { return options; }

    private:
        Options options;
        std::string name;
        std::string previousServer;
        bool hadPreviousServer = false;
        pid_t pid = -1;
        bool running = false;
    };

    /** Points JACK_DEFAULT_SERVER at a server that does not exist while it lives, so no JACK
        device can be opened. */
    class ScopedNoJackServer
    {
    public:
        ScopedNoJackServer();
        ~ScopedNoJackServer();

    private:
        std::string previousServer;
        bool hadPreviousServer = false;
    };
}
