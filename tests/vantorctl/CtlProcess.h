#pragma once

#include "VantorSpawn.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vantor::test
{
    using json = nlohmann::json;

    /** vantorctl run as a separate process, its output gathered while it runs. It leads a
        process group of its own, as a terminal's foreground job does; `environment` adds
        NAME=value entries to ours. */
    class Ctl
    {
    public:
        /** environment: "NAME=value" sets a variable for the program, a bare "NAME" removes it. */
        explicit Ctl (std::vector<std::string> arguments, const std::string& standardInput = {},
                      const std::vector<std::string>& environment = {})
        {
            int in[2], out[2], err[2];
            if (pipe2 (in, O_CLOEXEC) != 0 || pipe2 (out, O_CLOEXEC) != 0 || pipe2 (err, O_CLOEXEC) != 0)
                return;

            VantorSpawn spawn;
            spawn.arguments = std::move (arguments);
            spawn.arguments.insert (spawn.arguments.begin(), VANTORCTL_EXECUTABLE);
            spawn.environment = environment;
            spawn.standardInput = in[0];
            spawn.standardOutput = out[1];
            spawn.standardError = err[1];
            spawn.ownProcessGroup = true;
            pid = spawn.start().pid;

            close (in[0]);
            close (out[1]);
            close (err[1]);
            if (! standardInput.empty())
                [[maybe_unused]] auto written = write (in[1], standardInput.data(), standardInput.size());
            close (in[1]);
            outFd = out[0];
            errFd = err[0];
        }

        ~Ctl()
        {
            if (pid > 0 && ! exitCode.has_value())
            {
                kill (pid, SIGKILL);
                waitpid (pid, nullptr, 0);
            }
            if (outFd >= 0) close (outFd);
            if (errFd >= 0) close (errFd);
        }

        /** Waits for the end; the exit code, or none after the time-out. */
        std::optional<int> wait (int timeoutMs = 120000)
        {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
            while (! exitCode.has_value() && std::chrono::steady_clock::now() < until)
            {
                drain (50);
                int status = 0;
                if (waitpid (pid, &status, WNOHANG) == pid)
                {
                    drain (0);
                    exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
                }
            }
            return exitCode;
        }

        void interrupt() const { kill (pid, SIGINT); }
        /** Ctrl-C in a terminal: SIGINT to every process of the foreground group. */
        void interruptGroup() const { kill (-pid, SIGINT); }
        pid_t processId() const noexcept { return pid; }

        std::string out() { drain (0); return outText; }
        std::string err() { drain (0); return errText; }

        /** Standard error without the framework's banner of debug builds and without the
            progress lines of a load or a stream that took a while. */
        std::vector<std::string> errorLines()
        {
            drain (0);
            std::vector<std::string> lines;
            std::istringstream s (errText);
            for (std::string line; std::getline (s, line);)
                if (line.rfind ("JUCE v", 0) != 0 && ! line.empty() && line.rfind ("loading ", 0) != 0 && line.rfind ("streaming ", 0) != 0)
                    lines.push_back (line);
            return lines;
        }

        /** Standard error as it came. */
        std::string errorText() { drain (0); return errText; }

        std::vector<json> jsonLines()
        {
            std::vector<json> lines;
            std::istringstream s (out());
            for (std::string line; std::getline (s, line);)
                if (! line.empty())
                    lines.push_back (json::parse (line));
            return lines;
        }

    private:
        void drain (int timeoutMs)
        {
            pollfd fds[] = { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 } };
            if (poll (fds, 2, timeoutMs) <= 0)
                return;

            char buffer[4096];
            for (int i = 0; i < 2; ++i)
                if (fds[i].revents & (POLLIN | POLLHUP))
                    if (const auto n = read (fds[i].fd, buffer, sizeof (buffer)); n > 0)
                        (i == 0 ? outText : errText).append (buffer, (size_t) n);
        }

        pid_t pid = -1;
        int outFd = -1, errFd = -1;
        std::string outText, errText;
        std::optional<int> exitCode;
    };

}
