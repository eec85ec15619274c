#pragma once

#include <sys/types.h>

#include <string>

namespace vantor::test
{
    /** The thread of the process that carries this name, or 0. */
    pid_t threadNamed (pid_t pid, const std::string& name);

    /** How often a thread of the process went to sleep and was woken again, per second, over
        the seconds given (blocks the caller that long). */
    double wakeUpsPerSecond (pid_t pid, pid_t thread, double seconds = 1.0);
}
