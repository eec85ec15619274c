/*  Replaces the global operator new/delete and interposes the pthread lock calls of this
    executable, counting calls made on an armed thread. The real lock functions are reached
    through glibc's exported __pthread_* aliases, so no dlsym (which could itself lock) is
    needed. Under ThreadSanitizer, whose own interceptors must see the locks, only the
    allocation counting is active.
*/

#include "RealtimeGuard.h"

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
 // The sanitizers bring their own allocator, so counting goes through its hooks and the operators
 // below are left alone. The hooks also see direct malloc and free calls, which the replaced
 // operators don't.
 #define VANTOR_GUARD_USES_SANITIZER_HOOKS 1
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, std::size_t),
                                                          void (*) (const volatile void*));
#else
 #define VANTOR_GUARD_USES_SANITIZER_HOOKS 0
#endif

namespace
{
    // One flag per thread: arming the audio thread leaves the traffic of other threads uncounted.
    thread_local bool armed = false;
    std::atomic<int> allocations { 0 }, frees { 0 }, locks { 0 };

    constexpr int maxLockSites = 64;
    // The address and the count at the same index belong together. Slots fill from the front, and
    // a null address marks a free one.
    std::atomic<const void*> lockSiteAddresses[maxLockSites];
    std::atomic<int> lockSiteCounts[maxLockSites];

    void countLock (const void* lock) noexcept
    {
        if (! armed)
            return;

        // Counted before the slot search, so the total stays complete when the table is full.
        locks.fetch_add (1, std::memory_order_relaxed);

        // The first free slot is claimed with a compare-exchange, so the record stays
        // lock-free and allocation-free on the thread it watches.
        for (int i = 0; i < maxLockSites; ++i)
        {
            const void* seen = lockSiteAddresses[i].load (std::memory_order_acquire);

            // A failed exchange writes the winner's address into seen. If two threads race for
            // slot 0 with locks A and B and A wins, B's thread now sees A and moves on to slot 1;
            // had both brought A, the loser would count in slot 0 as well.
            if (seen == nullptr && lockSiteAddresses[i].compare_exchange_strong (seen, lock, std::memory_order_acq_rel))
                seen = lock;

            if (seen == lock)
            {
                lockSiteCounts[i].fetch_add (1, std::memory_order_relaxed);
                return;
            }
        }
    }
}

namespace vantor::test
{
    // Three separate loads, so the values form a consistent set only while no armed thread is
    // running.
    RealtimeViolations realtimeViolations() noexcept
    {
        return { allocations.load(), frees.load(), locks.load() };
    }

    ::testing::AssertionResult noViolations (const RealtimeViolations& v)
    {
        if (! v.any())
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << v.allocations << " allocations, " << v.frees << " frees, " << v.locks << " locks";
    }

    // Clears the fields one after another, so call it while no thread is armed; otherwise a lock
    // counted midway can lose its address or its count.
    void resetRealtimeViolations() noexcept
    {
        allocations = 0;
        frees = 0;
        locks = 0;

        for (int i = 0; i < maxLockSites; ++i)
        {
            lockSiteAddresses[i] = nullptr;
            lockSiteCounts[i] = 0;
        }
    }

    // A slot's address becomes visible before its count rises, so a site read while an armed
    // thread runs can briefly show 0.
    std::vector<RealtimeLockSite> realtimeLockSites()
    {
        std::vector<RealtimeLockSite> sites;

        for (int i = 0; i < maxLockSites; ++i)
            if (const void* lock = lockSiteAddresses[i].load (std::memory_order_acquire))
                sites.push_back ({ lock, lockSiteCounts[i].load (std::memory_order_relaxed) });

        return sites;
    }

    // Remembers the earlier state so that checks can nest: the end of an inner one leaves the
    // outer one armed.
    ScopedRealtimeCheck::ScopedRealtimeCheck() noexcept : wasArmed (armed) { armed = true; }
    ScopedRealtimeCheck::~ScopedRealtimeCheck() noexcept { armed = wasArmed; }
}

#if VANTOR_GUARD_USES_SANITIZER_HOOKS
namespace
{
    void mallocHook (const volatile void*, std::size_t) { if (armed) allocations.fetch_add (1, std::memory_order_relaxed); }
    void freeHook (const volatile void* p)              { if (p != nullptr && armed) frees.fetch_add (1, std::memory_order_relaxed); }

    // The variable exists so that the hooks are installed during static initialisation;
    // allocations made before that go unseen.
    [[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (mallocHook, freeHook);
}
#else
namespace
{
    void* allocate (std::size_t size)
    {
        if (armed)
            allocations.fetch_add (1, std::memory_order_relaxed);

        // malloc (0) may return null, which would look like a failure, while operator new must
        // return a usable pointer for size 0.
        if (auto* p = std::malloc (size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }

    void* allocateAligned (std::size_t size, std::align_val_t alignment)
    {
        if (armed)
            allocations.fetch_add (1, std::memory_order_relaxed);

        const auto align = static_cast<std::size_t> (alignment);
        // Rounds up to a multiple of the alignment, as aligned_alloc asks for: size 100 with
        // alignment 64 gives 163 / 64 * 64 = 128. Size 0 stays 0, so one whole alignment unit is
        // requested below.
        const auto rounded = (size + align - 1) / align * align;

        if (auto* p = std::aligned_alloc (align, rounded == 0 ? align : rounded))
            return p;

        throw std::bad_alloc();
    }

    void release (void* p) noexcept
    {
        // Deleting null does nothing, so it isn't counted.
        if (p != nullptr && armed)
            frees.fetch_add (1, std::memory_order_relaxed);

        // free takes memory from malloc and aligned_alloc alike, so one function serves every
        // delete form.
        std::free (p);
    }
}

void* operator new (std::size_t size)                                    { return allocate (size); }
void* operator new[] (std::size_t size)                                  { return allocate (size); }
// The exception has to be caught here, because one leaving a noexcept function ends the process.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept    { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept  { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new (std::size_t size, std::align_val_t a)                { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a)              { return allocateAligned (size, a); }
void operator delete (void* p) noexcept                                  { release (p); }
void operator delete[] (void* p) noexcept                                { release (p); }
void operator delete (void* p, std::size_t) noexcept                     { release (p); }
void operator delete[] (void* p, std::size_t) noexcept                   { release (p); }
void operator delete (void* p, std::align_val_t) noexcept                { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept              { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept   { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
#endif

#if ! defined (__SANITIZE_THREAD__)
namespace
{
    // Resolved on first use: a lock may be taken before this file's static initialisers run.
    // glibc's loader locks internally without coming back through these symbols.
    template <typename Fn>
    Fn realFunction (std::atomic<Fn>& slot, const char* name) noexcept
    {
        // Threads that race here look up the same symbol and store the same pointer, so no lock is
        // needed. Taking one would lead back into the wrappers below.
        auto fn = slot.load (std::memory_order_acquire);

        if (fn == nullptr)
        {
            // RTLD_NEXT skips this executable's own definition; finding that one would make the
            // wrapper call itself forever.
            fn = reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
            slot.store (fn, std::memory_order_release);
        }

        return fn;
    }

    using MutexFn = int (*) (pthread_mutex_t*);
    using RwlockFn = int (*) (pthread_rwlock_t*);
    std::atomic<MutexFn> realMutexLock { nullptr }, realMutexTrylock { nullptr };
    std::atomic<RwlockFn> realRdlock { nullptr }, realWrlock { nullptr };
}

extern "C"
{
    // Each wrapper counts the attempt before it forwards, so a trylock that fails counts too, and
    // the result of the real call is returned unchanged.
    int pthread_mutex_lock (pthread_mutex_t* m)     { countLock (m); return realFunction (realMutexLock, "pthread_mutex_lock") (m); }
    int pthread_mutex_trylock (pthread_mutex_t* m)  { countLock (m); return realFunction (realMutexTrylock, "pthread_mutex_trylock") (m); }
    int pthread_rwlock_rdlock (pthread_rwlock_t* l) { countLock (l); return realFunction (realRdlock, "pthread_rwlock_rdlock") (l); }
    int pthread_rwlock_wrlock (pthread_rwlock_t* l) { countLock (l); return realFunction (realWrlock, "pthread_rwlock_wrlock") (l); }
}
#endif
