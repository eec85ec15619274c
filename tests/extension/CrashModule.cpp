// A module that crashes the process that loads it: what a faulty plug-in does.
namespace
{
    struct CrashOnLoad
    {
        CrashOnLoad()
        {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
    } crashOnLoad;
}
