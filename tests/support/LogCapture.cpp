/*
 * Points file descriptor 2 at a temporary file while the object lives, so output is caught
 * whichever library writes it; the destructor restores the descriptor and replays the text.
 */
#include "LogCapture.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>

namespace vantor::test
{
    LogCapture::LogCapture()
    {
        char name[] = "/tmp/vantor-log-XXXXXX";
        const int fd = mkstemp (name);
        path = name;
        std::cerr.flush();
        fflush (stderr);
        // dup2 closes what 2 referred to, so the original is kept under another number first.
        savedFd = dup (2);
        dup2 (fd, 2);
        close (fd);
    }

    LogCapture::~LogCapture()
    {
        std::cerr.flush();
        fflush (stderr);
        dup2 (savedFd, 2);
        close (savedFd);
        // Read before unlink, because text() opens the file by its path.
        const auto captured = text();
        unlink (path.c_str());
        // Keep the log visible in the test output.
        std::cerr << captured;
    }

    std::string LogCapture::text()
    {
        std::cerr.flush();
        fflush (stderr);
        std::ifstream in (path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
}
