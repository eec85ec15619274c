#include "ThreadFigures.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vantor::test
{
    pid_t threadNamed (pid_t pid, const std::string& name)
    {
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator ("/proc/" + std::to_string (pid) + "/task", ignored))
        {
            std::ifstream in (task.path() / "comm");
            std::string comm;
            if (std::getline (in, comm) && comm == name)
                return (pid_t) std::stol (task.path().filename().string());
        }
        return 0;
    }

    double wakeUpsPerSecond (pid_t pid, pid_t thread, double seconds)
    {
        auto count = [&]
        {
            std::ifstream in ("/proc/" + std::to_string (pid) + "/task/" + std::to_string (thread) + "/status");
            std::string line;
            while (std::getline (in, line))
                if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                    return std::stol (line.substr (line.find (':') + 1));
            return -1L;
        };

        using Clock = std::chrono::steady_clock;
        const auto before = count();
        const auto started = Clock::now();
        std::this_thread::sleep_for (std::chrono::duration<double> (seconds));
        const auto after = count();
        return (double) (after - before) / std::chrono::duration<double> (Clock::now() - started).count();
    }
}
