#pragma once

/*  Pieces the LV2 instance is built from: the URID map, a lock-free byte ring, and the
    instance's service thread (the worker, plug-in log lines from the audio thread, latency).
*/

#include <lv2/log/log.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace VantorLV2
{
    /** URIs to integers and back, for one instance and its editor. Any thread (locks). */
    class UridMap
    {
    public:
        UridMap();
        UridMap (const UridMap&) = delete;
        UridMap& operator= (const UridMap&) = delete;

        LV2_URID map (const char* uri);
        const char* unmap (LV2_URID urid);

        LV2_URID_Map mapFeature {};
        LV2_URID_Unmap unmapFeature {};

    private:
        std::mutex lock;
        std::unordered_map<std::string, LV2_URID> ids;
        std::deque<std::string> uris; // a deque keeps the strings where they are
    };

    /** One writer thread, one reader thread; messages of a 32-bit size and their bytes, written
        whole or not at all. Neither side locks or allocates. */
    class ByteRing
    {
    public:
        explicit ByteRing (size_t minimumCapacity);

        bool write (const void* data, uint32_t size) noexcept;
        /** Two parts written as one message. */
        bool write (const void* head, uint32_t headSize, const void* body, uint32_t bodySize) noexcept;
        /** The next message into dest (of capacity bytes): its size, -1 when none waits, or -2
            when it did not fit (it is skipped). */
        int64_t read (void* dest, size_t capacity) noexcept;
        bool empty() const noexcept { return writePos.load (std::memory_order_acquire) == readPos.load (std::memory_order_relaxed); }
        size_t capacity() const noexcept { return buffer.size(); }
        /** Drops everything waiting; only while neither side runs. */
        void clear() noexcept { readPos.store (writePos.load()); }

    private:
        void copyIn (size_t at, const void* data, size_t size) noexcept;
        void copyOut (size_t at, void* dest, size_t size) const noexcept;

        std::vector<char> buffer;
        size_t mask;
        std::atomic<size_t> readPos { 0 }, writePos { 0 };
    };

    /** The plug-in's log, sent to our log with the plug-in's name. A line logged on the audio
        thread goes through a ring to the service thread. */
    class PluginLog
    {
    public:
        PluginLog (std::string pluginName, UridMap& urids);

        LV2_Log_Log feature {};

        /** Marks the calling thread as the audio thread while it lives. */
        struct AudioThreadScope
        {
            AudioThreadScope() noexcept;
            ~AudioThreadScope() noexcept;
            bool wasSet;
        };

        /** Called with every line logged on the audio thread (so that the service thread wakes). */
        std::function<void()> wake;

        /** Writes what the audio thread logged. Service thread. */
        void drain();

        static bool isAudioThread() noexcept;

    private:
        static int vprintfEntry (LV2_Log_Handle, LV2_URID type, const char* format, va_list args);
        static int printfEntry (LV2_Log_Handle, LV2_URID type, const char* format, ...);
        void write (LV2_URID type, const char* text);

        std::string name;
        LV2_URID error, warning, trace;
        ByteRing fromAudio { 16384 };
    };

    /** The thread that does an instance's work away from the audio thread, woken by a semaphore
        and never by a timer: the worker extension's work, the audio thread's log lines, and
        whatever else posts to it. */
    class ServiceThread
    {
    public:
        explicit ServiceThread (const char* name);
        ~ServiceThread();

        /** Runs on the thread at every wake-up; set before start. */
        std::function<void()> onWake;
        void start();
        void stop();
        /** Any thread; the one system call the audio thread makes. */
        void post() noexcept { sem_post (&semaphore); }

    private:
        std::string threadName;
        sem_t semaphore;
        std::atomic<bool> quit { false };
        std::thread thread;
    };

    /** The LV2 worker: schedule_work from run goes through a ring to the service thread, whose
        responses go through another ring back to the audio thread. A worker made synchronous
        (for state restore, outside run) works and responds at once. */
    class Worker
    {
    public:
        Worker (ServiceThread* thread, bool synchronous);

        LV2_Worker_Schedule scheduleFeature {};

        /** After instantiation. */
        void setInterface (const LV2_Worker_Interface* iface, LV2_Handle handle) noexcept { interface = iface; instance = handle; }
        bool hasInterface() const noexcept { return interface != nullptr; }

        /** Service thread: works on what run scheduled. */
        void doScheduledWork();
        /** Audio thread, after run: hands the responses to the plug-in. */
        void deliverResponses() noexcept;

    private:
        static LV2_Worker_Status scheduleEntry (LV2_Worker_Schedule_Handle, uint32_t size, const void* data);
        static LV2_Worker_Status respondEntry (LV2_Worker_Respond_Handle, uint32_t size, const void* data);

        ServiceThread* service;
        const bool synchronous;
        const LV2_Worker_Interface* interface = nullptr;
        LV2_Handle instance = nullptr;
        ByteRing requests { 1 << 16 }, responses { 1 << 16 };
        std::vector<char> workScratch, responseScratch;
        std::mutex workLock; // only the service thread and a synchronous worker take it
    };
}

namespace VantorLV2
{
    /** The first error serd finds in Turtle text (a file when isFile), as one line that names
        where it is; empty when the text parses. Nothing reaches standard error. */
    std::string turtleError (const std::string& textOrPath, bool isFile);
}

#include <lilv/lilv.h>

namespace VantorLV2
{
    // lilv's instance calls are inline functions of its header; these reach the plug-in's
    // descriptor the same way without a copy of them in every binary.
    inline const LV2_Descriptor* descriptorOf (const LilvInstance* i) noexcept { return i->lv2_descriptor; }
    inline LV2_Handle handleOf (const LilvInstance* i) noexcept               { return i->lv2_handle; }
    inline void connect (LilvInstance* i, uint32_t port, void* where) noexcept { i->lv2_descriptor->connect_port (i->lv2_handle, port, where); }
    inline void run (LilvInstance* i, uint32_t frames) noexcept             { i->lv2_descriptor->run (i->lv2_handle, frames); }
    inline void activate (LilvInstance* i) noexcept
    {
        if (i->lv2_descriptor->activate != nullptr)
            i->lv2_descriptor->activate (i->lv2_handle);
    }
    inline void deactivate (LilvInstance* i) noexcept
    {
        if (i->lv2_descriptor->deactivate != nullptr)
            i->lv2_descriptor->deactivate (i->lv2_handle);
    }
}
