#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

/** Starts a program as a child process: the one way every part of the system does it.

    The child inherits none of the caller's descriptors but the three given, sees its signal
    dispositions and mask reset (ignored SIGPIPE or a blocked SIGTERM would otherwise pass on),
    and can be put in a process group of its own and ended when the caller goes. Nothing
    between fork and exec allocates, so a caller with threads is safe. */
struct VantorSpawn
{
    static constexpr int inherit = -1, nowhere = -2;   // the caller's own; /dev/null

    std::vector<std::string> arguments;   // the program first; a program without a '/' is searched on PATH
    int standardInput = inherit;          // or a descriptor for the child's 0, 1 and 2
    int standardOutput = inherit;
    int standardError = inherit;
    bool ownProcessGroup = false;          // a terminal's Ctrl-C then reaches the caller alone
    bool endsWithCaller = false;           // SIGTERM to the child when the calling thread's process ends
    /** Changes to the caller's environment for the child: "NAME=value" sets, a bare "NAME" removes. */
    std::vector<std::string> environment;

    struct Result
    {
        pid_t pid = -1;
        std::string error;                 // why it could not start; the child's exec failure shows as exit code 127
    };

    Result start() const;

    /** The caller's environment with changes made as `environment` makes them (a later change
        to a name wins): for programs started some other way, as on a pseudo-terminal. */
    static std::vector<std::string> environmentWith (const std::vector<std::string>& changes);
};
