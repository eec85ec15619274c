#pragma once

#include "SoakContext.h"
#include "SoakProcessWatch.h"

#include "VantorExtensionProcess.h"

namespace vantor::soak
{
    /** The main thread's watch and what it prints: the extension's memory and descriptors
        sampled while the soak runs, a progress line every 10 s, and at the end the faults
        gathered from every check and the summary table with its verdict. */
    class SoakReport
    {
    public:
        /** From the check's start: the counts the figures are taken against. */
        SoakReport (SoakContext& context, LogWatch& log, std::int64_t recorderXrunsAtStart, std::int64_t engineXrunsAtStart)
            : c (context), log (log), xrunsAtStart (recorderXrunsAtStart), engineXrunsAtStart (engineXrunsAtStart) {}

        /** Memory and descriptors at t seconds into the check (counted after the warm-up). */
        void sample (double t);

        /** One line of the figures so far, to standard error. */
        void progress (double t);

        /** The stream has stopped: the ring's counts at the check's start and end (none when
            the last fetch failed), and the seconds of checking. Before the extension ends. */
        void streamEnded (const VantorValue::Map& first, const std::optional<VantorValue::Map>& last, double elapsed);

        /** After the extension ended: gathers the faults, prints the summary and the verdict;
            the exit code. */
        int summarise (const std::optional<VantorExitStatus>& ended);

    private:
        SoakContext& c;   // not owned
        LogWatch& log;    // not owned
        const std::int64_t xrunsAtStart, engineXrunsAtStart;

        std::vector<Sample> rss, fds;
        std::int64_t rssStart = -1, fdsStart = -1;

        std::int64_t dropped = 0, padded = 0, engineXrunCount = -1, xrunCount = 0;
        double elapsed = 0;
    };
}
