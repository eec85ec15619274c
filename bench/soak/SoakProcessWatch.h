#pragma once

/*  What the soak watches of the extension's process: its memory and descriptors over time, and
    the lines it writes to standard error.
*/

#include <sys/types.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace vantor::soak
{
    /** Resident set size in KiB from /proc/<pid>/status, or -1. */
    std::int64_t residentKiB (pid_t pid);

    /** Open file descriptors from /proc/<pid>/fd, or -1. */
    int openDescriptors (pid_t pid);

    struct Sample
    {
        double seconds;
        double value;
    };

    /** Rise over the samples' span of the least-squares line through them (0 for fewer than
        two samples or no span). */
    double fittedRise (const std::vector<Sample>& samples);

    /** The extension's standard error, read as it grows, each line judged normal or an error. */
    class LogWatch
    {
    public:
        explicit LogWatch (std::string path) : path (std::move (path)) {}

        /** Reads what was appended since the last call; complete lines only. */
        void poll();

        const std::vector<std::string>& errorLines() const noexcept  { return errors; }
        const std::vector<std::string>& normalLines() const noexcept { return normals; }

        /** The lines a healthy extension writes: start-up, the device it opened, a load that
            a newer one replaced, and a connection that its peer closed. Everything else is an
            error. */
        static bool isNormal (const std::string& line);

    private:
        std::string path;
        std::int64_t offset = 0;
        std::string partial;
        std::vector<std::string> errors, normals;
    };
}
