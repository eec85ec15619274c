/*
 * Records two JACK inputs into a pair of rings, one for samples and one for block descriptions,
 * which pop() empties from another thread. Four running counts tie the two sides together; they
 * only grow, and are masked down to an index when a slot is touched. A separate recording position
 * advances even for blocks that found no room, which makes a loss visible as a jump between popped
 * blocks. open() must succeed before connect() and before any recording.
 */
#include "SoakRecorder.h"

#include <algorithm>
#include <cstring>
#include <errno.h>

namespace vantor::soak
{
    namespace
    {
        // 1000 gives 1024, and 1024 stays as it is. The masks in record() and pop() work only with
        // powers of two.
        std::int64_t powerOfTwoAtLeast (std::int64_t n)
        {
            std::int64_t p = 1;
            while (p < n)
                p <<= 1;
            return p;
        }
    }

    // Room for at least one block of maxBlockFrames, however small the request. All ring memory is
    // allocated here, so the JACK thread needs none.
    SoakRecorder::SoakRecorder (int capacityFrames)
        : capacity (powerOfTwoAtLeast (std::max (capacityFrames, maxBlockFrames))),
          blocks (new Block[(size_t) blockSlots])
    {
        for (auto& s : samples)
            s.reset (new float[(size_t) capacity]());
    }

    SoakRecorder::~SoakRecorder()
    {
        // Also cleans up after an open() that failed past the client's creation. Deactivating
        // first stops the callbacks before the rings they write to are freed.
        if (client != nullptr)
        {
            jack_deactivate (client);
            jack_client_close (client);
        }
    }

    std::string SoakRecorder::open()
    {
        jack_status_t status {};
        client = jack_client_open ("vantor-soak", JackNoStartServer, &status);

        if (client == nullptr)
            return "cannot open a JACK client (status " + std::to_string ((int) status) + ")";

        ports[0] = jack_port_register (client, "rec_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ports[1] = jack_port_register (client, "rec_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);

        if (ports[0] == nullptr || ports[1] == nullptr)
            return "cannot register the recorder's ports";

        // Set before activation, as JACK requires; by then the client and both ports that record()
        // uses are in place.
        jack_set_process_callback (client, process, this);
        jack_set_xrun_callback (client, xrun, this);

        if (jack_activate (client) != 0)
            return "cannot activate the recorder";

        return {};
    }

    std::string SoakRecorder::connect (const std::string& left, const std::string& right)
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& source = ch == 0 ? left : right;
            const int r = jack_connect (client, source.c_str(), jack_port_name (ports[ch]));

            // EEXIST means the connection is already there, which is as good as a new one.
            if (r != 0 && r != EEXIST)
                return "cannot connect " + source + " to the recorder";
        }

        return {};
    }

    std::vector<std::string> SoakRecorder::clientsWithOutputs() const
    {
        std::vector<std::string> found;

        // JACK gives null when no port matches, and the result is then empty. The array belongs to
        // the caller and is released with jack_free.
        if (const char** names = jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput))
        {
            for (auto** p = names; *p != nullptr; ++p)
            {
                const std::string port (*p);
                // A full port name is client:port, so "system:capture_1" gives "system"; a client
                // with several outputs is listed once.
                const auto name = port.substr (0, port.find (':'));

                if (std::find (found.begin(), found.end(), name) == found.end())
                    found.push_back (name);
            }

            jack_free (names);
        }

        return found;
    }

    std::vector<std::int64_t> SoakRecorder::xrunPositions() const
    {
        // The count can pass maxXrunsKept while the array cannot, so later xruns are counted
        // without a position.
        const auto n = std::min<std::int64_t> (xrunCount.load (std::memory_order_acquire), maxXrunsKept);
        std::vector<std::int64_t> result;

        for (std::int64_t i = 0; i < n; ++i)
            result.push_back (xrunAt[(size_t) i].load (std::memory_order_relaxed));

        return result;
    }

    // These three give 0 while there is no client.
    double SoakRecorder::sampleRate() const noexcept { return client != nullptr ? (double) jack_get_sample_rate (client) : 0.0; }
    int SoakRecorder::blockSize() const noexcept     { return client != nullptr ? (int) jack_get_buffer_size (client) : 0; }
    std::int64_t SoakRecorder::now() const noexcept  { return client != nullptr ? (std::int64_t) jack_frame_time (client) : 0; }

    int SoakRecorder::process (jack_nframes_t n, void* self)
    {
        static_cast<SoakRecorder*> (self)->record (n);
        return 0;
    }

    int SoakRecorder::xrun (void* self)
    {
        auto& r = *static_cast<SoakRecorder*> (self);
        const auto index = r.xrunCount.load (std::memory_order_relaxed);

        if (index < maxXrunsKept)
            r.xrunAt[(size_t) index].store (r.position(), std::memory_order_relaxed);

        // Release: a reader that sees the count sees the positions below it.
        r.xrunCount.store (index + 1, std::memory_order_release);
        return 0;
    }

    void SoakRecorder::record (jack_nframes_t n) noexcept
    {
        const auto position = recorded.load (std::memory_order_relaxed);
        // The frame time at the start of this cycle, the same for the whole callback, unlike
        // jack_frame_time, which moves on within it.
        const auto time = (std::int64_t) jack_last_frame_time (client);
        const float* in[2] = { static_cast<const float*> (jack_port_get_buffer (ports[0], n)),
                               static_cast<const float*> (jack_port_get_buffer (ports[1], n)) };

        // Positions count every block the server ran, kept or not, so a lost block shows.
        recorded.store (position + (std::int64_t) n, std::memory_order_release);

        const auto sw = sampleWrite.load (std::memory_order_relaxed), bw = blockWrite.load (std::memory_order_relaxed);

        // A block is kept whole or not at all. With a capacity of 16384 and 16000 samples waiting,
        // a block of 512 would need 16512 and is lost. Acquire on the read counts makes sure the
        // consumer has finished with the slots reused here.
        if ((int) n > maxBlockFrames
            || sw + (std::int64_t) n - sampleRead.load (std::memory_order_acquire) > capacity
            || bw + 1 - blockRead.load (std::memory_order_acquire) > blockSlots)
        {
            overflowCount.fetch_add (1, std::memory_order_relaxed);
            return;
        }

        // The mask wraps the index: with a capacity of 8192 and sw at 8190, samples go to 8190,
        // 8191, 0 and on.
        for (int ch = 0; ch < 2; ++ch)
            for (jack_nframes_t i = 0; i < n; ++i)
                samples[ch][(size_t) ((sw + i) & (capacity - 1))] = in[ch][i];

        blocks[(size_t) (bw & (blockSlots - 1))] = { position, time, (int) n };
        sampleWrite.store (sw + (std::int64_t) n, std::memory_order_release);
        // Stored last, because pop() looks at this count alone: once it sees the new value, the
        // samples and the block's description are both in place.
        blockWrite.store (bw + 1, std::memory_order_release);
    }

    bool SoakRecorder::pop (Block& block, float* left, float* right)
    {
        const auto br = blockRead.load (std::memory_order_relaxed);

        if (br == blockWrite.load (std::memory_order_acquire))
            return false;

        // The description gives the number of samples to take. Both rings are read in the order
        // they were written, so sampleRead stands at this block's first sample.
        block = blocks[(size_t) (br & (blockSlots - 1))];
        const auto sr = sampleRead.load (std::memory_order_relaxed);
        float* out[2] = { left, right };

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block.frames; ++i)
                out[ch][i] = samples[ch][(size_t) ((sr + i) & (capacity - 1))];

        // Only now may record() overwrite these samples; advancing earlier would let it write
        // under the copy above.
        sampleRead.store (sr + block.frames, std::memory_order_release);
        blockRead.store (br + 1, std::memory_order_release);
        return true;
    }
}
