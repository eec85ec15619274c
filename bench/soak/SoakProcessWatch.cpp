/*
 * Reads a process's memory and descriptor count from /proc, fits a line through such readings to
 * tell growth from jitter, and sorts a growing log file into normal and error lines. The readers
 * keep no state; the log watch remembers how far it has read and the unfinished line at the end.
 */
#include "SoakProcessWatch.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace vantor::soak
{
    std::int64_t residentKiB (pid_t pid)
    {
        std::ifstream in ("/proc/" + std::to_string (pid) + "/status");
        std::string line;

        // A line such as "VmRSS:   20480 kB" gives 20480: stoll skips the blanks after the label
        // and stops at the unit.
        while (std::getline (in, line))
            if (line.rfind ("VmRSS:", 0) == 0)
                return std::stoll (line.substr (6));

        return -1;
    }

    int openDescriptors (pid_t pid)
    {
        auto* dir = opendir (("/proc/" + std::to_string (pid) + "/fd").c_str());

        if (dir == nullptr)
            return -1;

        int count = 0;
        // The dot test leaves out the "." and ".." entries, which are no descriptors.
        while (auto* entry = readdir (dir))
            if (entry->d_name[0] != '.')
                ++count;

        closedir (dir);
        return count;
    }

    // Samples (0 s, 10), (1 s, 12), (2 s, 14) give sums 3, 36, 5 and 40, a denominator of 6 and a
    // slope of 2 per second, so the rise over the 2 s span is 4. The samples must be in time
    // order, since the span is last minus first.
    double fittedRise (const std::vector<Sample>& samples)
    {
        if (samples.size() < 2)
            return 0.0;

        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& s : samples)
        {
            sx += s.seconds;
            sy += s.value;
            sxx += s.seconds * s.seconds;
            sxy += s.seconds * s.value;
        }

        const double n = (double) samples.size();
        const double denominator = n * sxx - sx * sx;

        // Zero when all samples have the same time, where no slope exists.
        if (denominator <= 0)
            return 0.0;

        const double slope = (n * sxy - sx * sy) / denominator;
        return slope * (samples.back().seconds - samples.front().seconds);
    }

    void LogWatch::poll()
    {
        std::ifstream in (path, std::ios::binary);
        if (! in)
            return;

        in.seekg (offset);
        std::stringstream text;
        text << in.rdbuf();
        const auto added = text.str();
        offset += (std::int64_t) added.size();
        // Text after the last newline stays in partial: "ab\ncd" yields "ab" now, and "cd" once
        // its newline has been read.
        partial += added;

        for (auto end = partial.find ('\n'); end != std::string::npos; end = partial.find ('\n'))
        {
            auto line = partial.substr (0, end);
            partial.erase (0, end + 1);

            if (line.empty())
                continue;

            (isNormal (line) ? normals : errors).push_back (std::move (line));
        }
    }

    bool LogWatch::isNormal (const std::string& line)
    {
        // Built once, on the first call. The patterns are tied to the line's start, and a line
        // that matches none of them counts as an error.
        static const std::vector<std::regex> normal {
            std::regex ("^vantor-host-extension: listening on "),
            std::regex ("^vantor-host-extension: no display; "),
            std::regex ("^vantor-host-extension: loaded .*; editor: (own|generic|none)$"),
            std::regex ("^Audio device: in="),
        };

        for (const auto& pattern : normal)
            if (std::regex_search (line, pattern))
                return true;

        return false;
    }
}
