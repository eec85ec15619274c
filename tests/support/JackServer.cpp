#include "JackServer.h"
#include "VantorSpawn.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantor::test
{
    namespace
    {
        bool serverAnswers (const std::string& serverName)
        {
            jack_status_t status {};
            auto* client = jack_client_open ("vantor-ping", static_cast<jack_options_t> (JackNoStartServer | JackServerName),
                                             &status, serverName.c_str());
            if (client == nullptr)
                return false;

            jack_client_close (client);
            return true;
        }

        void silentJackErrors (const char*) {}
        void silentJackInfo (const char*) {}

        /** Unique within the process, and the same names again in the next test process: JACK
            keeps eight server slots and frees a slot left by a server that died only when a
            server of the same name starts (names with a process id would fill them for good). */
        std::string uniqueName()
        {
            // Two test runs side by side (two work trees) each set a prefix of their own.
            static std::atomic<int> counter { 0 };
            const char* prefix = std::getenv ("VANTOR_TEST_JACK_PREFIX");
            return std::string (prefix != nullptr && *prefix != 0 ? prefix : "vantor-t") + std::to_string (counter++);
        }
    }

    namespace
    {
        std::string findJackd()
        {
            for (const char* dir : { "/usr/bin", "/usr/local/bin", "/bin" })
            {
                const auto path = std::string (dir) + "/jackd";

                if (access (path.c_str(), X_OK) == 0)
                    return path;
            }

            return {};
        }
    }

    ScopedJackServer::ScopedJackServer() : ScopedJackServer (Options {}) {}

    ScopedJackServer::ScopedJackServer (Options o) : options (o), name (uniqueName())
    {
        jack_set_error_function (silentJackErrors);
        jack_set_info_function (silentJackInfo);

        // Synchronous, with a long client time-out: on a loaded machine every cycle waits
        // for slow clients instead of handing on buffers they have not finished.
        const std::string jackd = findJackd();
        std::vector<std::string> args { jackd, "--no-realtime" };
        if (options.synchronous)
            args.insert (args.end(), { "--sync", "-t", "5000" });
        args.insert (args.end(), { "-n", name, "-d", "dummy",
            "-r", std::to_string (options.sampleRate), "-p", std::to_string (options.period),
            "-C", std::to_string (options.captureChannels), "-P", std::to_string (options.playbackChannels) });

        // The server dies with the test process (a crashed test would otherwise leave it
        // running) and inherits none of its descriptors (a lock held by whoever runs the tests).
        VantorSpawn spawn;
        spawn.arguments = std::move (args);
        spawn.standardOutput = spawn.standardError = VantorSpawn::nowhere;
        spawn.endsWithCaller = true;
        pid = jackd.empty() ? -1 : spawn.start().pid;

        if (pid > 0)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);

            while (std::chrono::steady_clock::now() < deadline)
            {
                if (serverAnswers (name)) { running = true; break; }

                int st = 0;
                if (waitpid (pid, &st, WNOHANG) == pid) { pid = -1; break; }

                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
        }

        if (const char* prev = std::getenv ("JACK_DEFAULT_SERVER"))
        {
            previousServer = prev;
            hadPreviousServer = true;
        }

        setenv ("JACK_DEFAULT_SERVER", name.c_str(), 1);
    }

    ScopedJackServer::~ScopedJackServer()
    {
        if (pid > 0)
        {
            kill (pid, SIGTERM);
            int st = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

            while (waitpid (pid, &st, WNOHANG) != pid)
            {
                if (std::chrono::steady_clock::now() > deadline)
                {
                    kill (pid, SIGKILL);
                    waitpid (pid, &st, 0);
                    break;
                }

                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
        }

        if (hadPreviousServer)
            setenv ("JACK_DEFAULT_SERVER", previousServer.c_str(), 1);
        else
            unsetenv ("JACK_DEFAULT_SERVER");
    }

    ScopedNoJackServer::ScopedNoJackServer()
    {
        if (const char* prev = std::getenv ("JACK_DEFAULT_SERVER"))
        {
            previousServer = prev;
            hadPreviousServer = true;
        }

        setenv ("JACK_DEFAULT_SERVER", ("vantor-absent-" + std::to_string (getpid())).c_str(), 1);
    }

    ScopedNoJackServer::~ScopedNoJackServer()
    {
        if (hadPreviousServer)
            setenv ("JACK_DEFAULT_SERVER", previousServer.c_str(), 1);
        else
            unsetenv ("JACK_DEFAULT_SERVER");
    }
}
