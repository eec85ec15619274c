#pragma once

#include "VantorCtlText.h"

#include <string>
#include <vector>

/** The command-line host application: parses the arguments, starts or connects to the
    extension and runs one subcommand, or a script of them on one connection.

    Exit codes: 0 success, 1 a refused or failed request (its error on one line), 2 wrong usage.
*/
namespace VantorCtl
{
    enum ExitCode { success = 0, failure = 1, usage = 2, interrupted = 130 };

    int main (const std::vector<std::string>& arguments);
}
