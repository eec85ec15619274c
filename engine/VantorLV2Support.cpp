/*
 * Gives a plug-in its URID, log and worker callbacks and moves their data between threads.
 * Length-prefixed records travel through `ByteRing`: log lines written on the audio thread wait
 * there until `drain`, worker requests until `doScheduledWork`, and the worker's replies until
 * `deliverResponses`. A `ServiceThread` sleeps on a semaphore and runs `onWake` when posted. The
 * LV2 callbacks are static or captureless functions that find their object through the handle, so
 * a `UridMap`, `PluginLog` or `Worker` must stay at its address while a plug-in holds its feature.
 * A separate Turtle check reports the first syntax error.
 */
#include "VantorLV2Support.h"

#include "VantorConnectionLog.h"

#include <lv2/log/logger.h>

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace VantorLV2
{
//==============================================================================
UridMap::UridMap()
{
    mapFeature.handle = this;
    mapFeature.map = [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*> (h)->map (uri); };
    unmapFeature.handle = this;
    unmapFeature.unmap = [] (LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<UridMap*> (h)->unmap (id); };
}

LV2_URID UridMap::map (const char* uri)
{
    if (uri == nullptr)
        return 0;

    const std::lock_guard<std::mutex> hold (lock);
    // Ids count up from 1, since 0 means "no URID" in LV2. The first URI gets 1 and sits at
    // uris[0], which is why unmap subtracts one; a repeated URI keeps its first id.
    const auto [it, added] = ids.try_emplace (uri, (LV2_URID) (uris.size() + 1));

    if (added)
        uris.emplace_back (uri);

    return it->second;
}

const char* UridMap::unmap (LV2_URID id)
{
    const std::lock_guard<std::mutex> hold (lock);
    return id > 0 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
}

//==============================================================================
namespace
{
    size_t nextPowerOfTwo (size_t n)
    {
        size_t p = 1;
        while (p < n)
            p <<= 1;
        return p;
    }
}

// A power-of-two size lets `position & mask` stand in for a modulo: asking for 1000 bytes gives
// 1024 and a mask of 1023.
ByteRing::ByteRing (size_t minimumCapacity)
    : buffer (nextPowerOfTwo (minimumCapacity)), mask (buffer.size() - 1)
{
}

// Copies in up to two pieces where the bytes run past the end. With a 16-byte buffer, at = 30 and
// size = 5, start is 14: two bytes go to the end and three to the front.
void ByteRing::copyIn (size_t at, const void* data, size_t size) noexcept
{
    // The single-block write passes a null body, which must not reach memcpy.
    if (size == 0)
        return;

    const auto start = at & mask;
    const auto first = std::min (size, buffer.size() - start);
    std::memcpy (buffer.data() + start, data, first);
    std::memcpy (buffer.data(), static_cast<const char*> (data) + first, size - first);
}

void ByteRing::copyOut (size_t at, void* dest, size_t size) const noexcept
{
    const auto start = at & mask;
    const auto first = std::min (size, buffer.size() - start);
    std::memcpy (dest, buffer.data() + start, first);
    std::memcpy (static_cast<char*> (dest) + first, buffer.data(), size - first);
}

bool ByteRing::write (const void* data, uint32_t size) noexcept
{
    return write (data, size, nullptr, 0);
}

// Stores head and body as one record behind a 4-byte length. One writer at a time: it alone moves
// writePos, so a relaxed load of it is enough.
bool ByteRing::write (const void* head, uint32_t headSize, const void* body, uint32_t bodySize) noexcept
{
    const auto w = writePos.load (std::memory_order_relaxed);
    const auto r = readPos.load (std::memory_order_acquire);
    const uint32_t size = headSize + bodySize;

    // Positions keep growing and are masked only when copying, so w - r is the number of bytes in
    // use. A record goes in whole or not at all: with 16 bytes, a second 6-byte payload (10 with
    // its length) must wait until the first is read.
    if (buffer.size() - (w - r) < sizeof (size) + size)
        return false;

    copyIn (w, &size, sizeof (size));
    copyIn (w + sizeof (size), head, headSize);
    copyIn (w + sizeof (size) + headSize, body, bodySize);
    // Release comes after the copies, so a reader that sees the new position also sees the whole
    // record.
    writePos.store (w + sizeof (size) + size, std::memory_order_release);
    return true;
}

// Returns the payload size, -1 when the ring is empty, or -2 when the record was larger than dest.
// Zero is a valid empty record. One reader at a time.
int64_t ByteRing::read (void* dest, size_t capacity) noexcept
{
    const auto r = readPos.load (std::memory_order_relaxed);
    const auto w = writePos.load (std::memory_order_acquire);

    if (w == r)
        return -1;

    uint32_t size = 0;
    copyOut (r, &size, sizeof (size));

    const bool fits = size <= capacity;
    if (fits)
        copyOut (r + sizeof (size), dest, size);

    // The record is consumed even if it did not fit; otherwise it would block those behind it.
    readPos.store (r + sizeof (size) + size, std::memory_order_release);
    return fits ? (int64_t) size : -2;
}

//==============================================================================
namespace
{
    thread_local bool onAudioThread = false;
    constexpr size_t maxLogLine = 1024;
}

// Restoring the earlier value keeps the mark set when an inner scope ends within an outer one.
PluginLog::AudioThreadScope::AudioThreadScope() noexcept : wasSet (onAudioThread) { onAudioThread = true; }
PluginLog::AudioThreadScope::~AudioThreadScope() noexcept { onAudioThread = wasSet; }
bool PluginLog::isAudioThread() noexcept { return onAudioThread; }

PluginLog::PluginLog (std::string pluginName, UridMap& urids) : name (std::move (pluginName))
{
    error = urids.map (LV2_LOG__Error);
    warning = urids.map (LV2_LOG__Warning);
    trace = urids.map (LV2_LOG__Trace);
    feature.handle = this;
    feature.printf = printfEntry;
    feature.vprintf = vprintfEntry;
}

int PluginLog::vprintfEntry (LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args)
{
    auto& log = *static_cast<PluginLog*> (handle);
    char line[maxLogLine];
    const int n = std::vsnprintf (line, sizeof (line), format, args);

    if (n < 0)
        return n;

    if (onAudioThread)
    {
        // vsnprintf returns the untruncated length, so it is clamped to what the line holds: n =
        // 3000 sends 1023 bytes.
        const auto length = (uint32_t) std::min ((size_t) n, sizeof (line) - 1);
        // A full ring drops the line, and the plug-in still gets n back.
        if (log.fromAudio.write (&type, sizeof (type), line, length) && log.wake)
            log.wake();
    }
    else
    {
        log.write (type, line);
    }

    return n;
}

int PluginLog::printfEntry (LV2_Log_Handle handle, LV2_URID type, const char* format, ...)
{
    va_list args;
    va_start (args, format);
    const int n = vprintfEntry (handle, type, format, args);
    va_end (args);
    return n;
}

void PluginLog::write (LV2_URID type, const char* text)
{
    std::string_view line (text);

    while (! line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix (1);

    // Trace lines are a debugging aid that would flood the log.
    if (type == trace || line.empty())
        return;

    const char* kind = type == error ? "error" : type == warning ? "warning" : "note";
    VantorConnectionLog::systemLog ("LV2 plugin " + VantorConnectionLog::peerText (name) + " (" + kind + "): "
                                    + VantorConnectionLog::peerText (line));
}

void PluginLog::drain()
{
    char message[maxLogLine + sizeof (LV2_URID)];

    for (;;)
    {
        // One byte is held back for the terminator added below, as records carry none. The
        // longest, a 4-byte type and 1023 characters, just fits.
        const auto size = fromAudio.read (message, sizeof (message) - 1);

        if (size == -1)
            return;

        if (size < (int64_t) sizeof (LV2_URID))
            continue;

        LV2_URID type;
        std::memcpy (&type, message, sizeof (type));
        message[size] = 0;
        write (type, message + sizeof (type));
    }
}

//==============================================================================
ServiceThread::ServiceThread (const char* name) : threadName (name)
{
    sem_init (&semaphore, 0, 0);
}

// The thread must be joined before the semaphore it waits on is destroyed.
ServiceThread::~ServiceThread()
{
    stop();
    sem_destroy (&semaphore);
}

void ServiceThread::start()
{
    if (thread.joinable())
        return;

    quit = false;
    thread = std::thread ([this]
    {
        // Linux keeps 15 characters of a thread's name.
        pthread_setname_np (pthread_self(), threadName.substr (0, 15).c_str());

        for (;;)
        {
            // sem_wait also returns when a signal interrupts it, which must not count as a wake.
            while (sem_wait (&semaphore) != 0) {}

            if (quit.load())
                return;

            if (onWake)
                onWake();
        }
    });
}

void ServiceThread::stop()
{
    if (! thread.joinable())
        return;

    // Set before the post, so the woken thread sees it and leaves without another onWake.
    quit = true;
    post();
    thread.join();
}

//==============================================================================
Worker::Worker (ServiceThread* thread, bool isSynchronous)
    : service (thread), synchronous (isSynchronous), workScratch (1 << 16), responseScratch (1 << 16)
{
    scheduleFeature.handle = this;
    scheduleFeature.schedule_work = scheduleEntry;
}

LV2_Worker_Status Worker::scheduleEntry (LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data)
{
    auto& w = *static_cast<Worker*> (handle);

    if (w.interface == nullptr)
        return LV2_WORKER_ERR_UNKNOWN;

    // Synchronous work runs inside the call, yet its responses still queue until deliverResponses.
    if (w.synchronous)
    {
        const std::lock_guard<std::mutex> hold (w.workLock);
        return w.interface->work (w.instance, respondEntry, &w, size, data);
    }

    if (! w.requests.write (data, size))
        return LV2_WORKER_ERR_NO_SPACE;

    if (w.service != nullptr)
        w.service->post();

    return LV2_WORKER_SUCCESS;
}

// Called from within work(), which runs under workLock in both modes, so the response ring has one
// writer at a time.
LV2_Worker_Status Worker::respondEntry (LV2_Worker_Respond_Handle handle, uint32_t size, const void* data)
{
    auto& w = *static_cast<Worker*> (handle);
    return w.responses.write (data, size) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

// Empties the whole queue, so one call can serve several posts and a later wake may find nothing.
void Worker::doScheduledWork()
{
    if (interface == nullptr)
        return;

    const std::lock_guard<std::mutex> hold (workLock);

    for (;;)
    {
        const auto size = requests.read (workScratch.data(), workScratch.size());

        if (size == -1)
            return;

        if (size < 0)
            continue;

        interface->work (instance, respondEntry, this, (uint32_t) size, workScratch.data());
    }
}

void Worker::deliverResponses() noexcept
{
    if (interface == nullptr)
        return;

    for (;;)
    {
        const auto size = responses.read (responseScratch.data(), responseScratch.size());

        if (size == -1)
            break;

        if (size < 0)
            continue;

        if (interface->work_response != nullptr)
            interface->work_response (instance, (uint32_t) size, responseScratch.data());
    }
}
}

#include <serd/serd.h>

namespace VantorLV2
{
// Returns an empty string when the Turtle parses. The reader has no statement sinks, so the text
// is only checked.
std::string turtleError (const std::string& textOrPath, bool isFile)
{
    std::string first;

    auto* reader = serd_reader_new (SERD_TURTLE, &first, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (reader == nullptr)
        return "the Turtle reader could not start";

    serd_reader_set_error_sink (reader, [] (void* handle, const SerdError* e) -> SerdStatus
    {
        auto& text = *static_cast<std::string*> (handle);
        // Later errors often follow from the first, so only that one is kept.
        if (! text.empty())
            return SERD_SUCCESS;

        char message[512];
        va_list args;
        va_copy (args, *e->args);
        std::vsnprintf (message, sizeof (message), e->fmt, args);
        va_end (args);
        text = "line " + std::to_string (e->line) + ", column " + std::to_string (e->col) + ": " + message;

        while (! text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();

        return SERD_SUCCESS;
    }, &first);

    const auto status = isFile ? serd_reader_read_file (reader, reinterpret_cast<const uint8_t*> (textOrPath.c_str()))
                               : serd_reader_read_string (reader, reinterpret_cast<const uint8_t*> (textOrPath.c_str()));
    serd_reader_free (reader);

    // Covers failures that never reached the sink. SERD_FAILURE itself is serd's non-fatal status,
    // so only codes above it count.
    if (first.empty() && status > SERD_FAILURE)
        first = serd_strerror (status) != nullptr ? reinterpret_cast<const char*> (serd_strerror (status)) : "unreadable";

    return first;
}
}
