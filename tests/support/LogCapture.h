#pragma once

#include <string>

namespace vantor::test
{
    /** Captures what the process writes to standard error (where JUCE's debug log goes)
        while it lives. Not thread-safe against other captures. */
    class LogCapture
    {
    public:
        LogCapture();
        ~LogCapture();

        /** Everything written so far. */
        std::string text();
        bool contains (const std::string& line) { return text().find (line) != std::string::npos; }

    private:
        int savedFd = -1;
        std::string path;
    };
}
