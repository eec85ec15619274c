/*
 * Passes every argument, program name included, and returns the exit status.
 */
#include "VantorCtl.h"

int main (int argc, char** argv)
{
    return VantorCtl::main ({ argv, argv + argc });
}
