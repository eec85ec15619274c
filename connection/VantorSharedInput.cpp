/*  The block's two positions follow the remote input ring's rule: a side copies samples first
    and then publishes its position with release; the other side loads it with acquire before
    it touches the slots. Each side computes only from its own position and capacity, so what
    the other process writes into the header can mislead it about audio, never about memory.
*/

#include "VantorSharedInput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    std::string systemError (const std::string& what)
    {
        return what + ": " + std::strerror (errno);
    }

    constexpr int requiredSeals = F_SEAL_SHRINK | F_SEAL_GROW;
}

std::size_t VantorSharedInputBlock::bytesFor (std::uint32_t capacity) noexcept
{
    return headerBytes + (std::size_t) capacity * numChannels * sizeof (float);
}

VantorSharedInputBlock::VantorSharedInputBlock (int f, void* m, std::size_t b, std::uint32_t c, const std::uint64_t (&t)[2])
    : fd (f), mapping (m), bytes (b), cap (c)
{
    tokenCopy[0] = t[0];
    tokenCopy[1] = t[1];
}

VantorSharedInputBlock::~VantorSharedInputBlock()
{
    ::munmap (mapping, bytes);
    if (fd >= 0)
        ::close (fd);
}

std::unique_ptr<VantorSharedInputBlock> VantorSharedInputBlock::create (std::uint32_t capacity, std::string& error)
{
    if (capacity == 0 || capacity > maxCapacity)
    {
        error = "a shared input of " + std::to_string (capacity) + " frames is out of range";
        return nullptr;
    }

    std::uint64_t token[2] {};
    if (::getrandom (token, sizeof (token), 0) != (ssize_t) sizeof (token))
    {
        error = systemError ("cannot make the shared input's token");
        return nullptr;
    }

    const int fd = ::memfd_create ("vantor-input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
    {
        error = systemError ("cannot make the shared input");
        return nullptr;
    }

    const auto size = bytesFor (capacity);
    if (::ftruncate (fd, (off_t) size) != 0 || ::fcntl (fd, F_ADD_SEALS, requiredSeals | F_SEAL_SEAL) != 0)
    {
        error = systemError ("cannot size and seal the shared input");
        ::close (fd);
        return nullptr;
    }

    void* m = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
    {
        error = systemError ("cannot map the shared input");
        ::close (fd);
        return nullptr;
    }

    // A new memfd reads as zeros: only the constant part needs writing.
    auto* h = new (m) Header {};
    h->magic = magic;
    h->version = version;
    h->capacity = capacity;
    h->token[0] = token[0];
    h->token[1] = token[1];

    return std::unique_ptr<VantorSharedInputBlock> (new VantorSharedInputBlock (fd, m, size, capacity, token));
}

std::unique_ptr<VantorSharedInputBlock> VantorSharedInputBlock::openFromProcess (pid_t pid, int remoteFd, std::uint32_t capacity,
                                                                                 const std::uint64_t (&token)[2], std::string& error)
{
    if (pid <= 0 || remoteFd < 0 || capacity == 0 || capacity > maxCapacity)
    {
        error = "the shared input's description is out of range";
        return nullptr;
    }

    const auto path = "/proc/" + std::to_string (pid) + "/fd/" + std::to_string (remoteFd);
    const int fd = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        error = systemError ("cannot open the shared input");
        return nullptr;
    }

    // Only a memfd takes seals: one that cannot shrink cannot make this process fault on it.
    const auto size = bytesFor (capacity);
    struct stat st {};
    const int seals = ::fcntl (fd, F_GET_SEALS);
    if (::fstat (fd, &st) != 0 || ! S_ISREG (st.st_mode) || (std::size_t) st.st_size != size
        || seals < 0 || (seals & requiredSeals) != requiredSeals)
    {
        error = "the shared input is not a sealed block of " + std::to_string (capacity) + " frames";
        ::close (fd);
        return nullptr;
    }

    void* m = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);
    if (m == MAP_FAILED)
    {
        error = systemError ("cannot map the shared input");
        return nullptr;
    }

    const auto* h = static_cast<const Header*> (m);
    if (h->magic != magic || h->version != version || h->capacity != capacity || h->token[0] != token[0] || h->token[1] != token[1])
    {
        error = "the shared input does not carry the extension's token";
        ::munmap (m, size);
        return nullptr;
    }

    auto block = std::unique_ptr<VantorSharedInputBlock> (new VantorSharedInputBlock (-1, m, size, capacity, token));
    block->ownPosition = block->header().writePosition.load (std::memory_order_relaxed);
    return block;
}

//==============================================================================
std::uint32_t VantorSharedInputBlock::write (const float* const* channels, std::uint32_t numFrames, double sampleRate) noexcept
{
    auto& h = header();
    const auto taken = h.readPosition.load (std::memory_order_acquire);
    const auto used = ownPosition - taken;
    const auto room = used > cap ? 0 : cap - (std::uint32_t) used;
    const auto n = std::min (numFrames, room);

    if (n == 0)
        return 0;

    const auto start = (std::uint32_t) (ownPosition % cap);
    const auto first = std::min (n, cap - start);

    for (int c = 0; c < numChannels; ++c)
    {
        auto* store = channel (c);
        const float* source = channels != nullptr ? channels[c] : nullptr;
        if (source != nullptr)
        {
            std::memcpy (store + start, source, first * sizeof (float));
            std::memcpy (store, source + first, (n - first) * sizeof (float));
        }
        else
        {
            std::fill_n (store + start, first, 0.0f);
            std::fill_n (store, n - first, 0.0f);
        }
    }

    if (sampleRate > 0.0)
        h.sampleRate.store (sampleRate, std::memory_order_relaxed);

    ownPosition += n;
    // Release: the samples above are complete before the reader can see them.
    h.writePosition.store (ownPosition, std::memory_order_release);
    return n;
}

std::uint64_t VantorSharedInputBlock::unread() const noexcept
{
    const auto taken = header().readPosition.load (std::memory_order_acquire);
    const auto used = ownPosition - taken;
    return used > cap ? cap : used;
}

void VantorSharedInputBlock::publish (std::int64_t waiting, std::int64_t dropped, std::int64_t padded, int blockFrames, double deviceRate) noexcept
{
    auto& h = header();
    h.waiting.store (waiting, std::memory_order_relaxed);
    h.dropped.store (dropped, std::memory_order_relaxed);
    h.padded.store (padded, std::memory_order_relaxed);
    h.blockFrames.store (blockFrames, std::memory_order_relaxed);
    h.deviceRate.store (deviceRate, std::memory_order_relaxed);
    // Release: a writer that sees the new count sees the figures of that cycle.
    h.cycles.fetch_add (1, std::memory_order_release);
}

void VantorSharedInputBlock::skipWaiting() noexcept
{
    auto& h = header();
    ownPosition = h.writePosition.load (std::memory_order_acquire);
    h.readPosition.store (ownPosition, std::memory_order_release);
}
