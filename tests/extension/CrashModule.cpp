// A module that crashes the process that loads it: what a faulty plug-in does.
namespace
{
    // Read through a volatile, so the compiler cannot see the null and drop the store.
    int* volatile nowhere = nullptr;

    struct CrashOnLoad
    {
        CrashOnLoad() { *nowhere = 1; }
    } crashOnLoad;
}
