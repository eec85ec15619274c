/*
 * Runs a JACK client that plays a test signal from each feed port and captures what reaches its
 * recorder ports, then measures the captured audio. The test's thread and JACK's process thread
 * meet only in atomics: signal settings and a restart request go one way, the count of recorded
 * samples comes back. render() first fills the feeds, then takes a pending restart, then appends
 * the block to storage. A recording is read by calling startRecording(), then waitForSamples(),
 * then recording(), whose result the level and frequency helpers take.
 */
#include "JackProbe.h"
#include "MessageLoop.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace vantor::test
{
    // SignalState holds atomics, which cannot be moved, so the states sit in a fixed array rather
    // than a vector.
    JackProbe::JackProbe (int numFeeds, int numRecorders, int recordCapacity)
        : signals (new SignalState[(size_t) std::max (numFeeds, 1)])
    {
        jack_status_t status {};
        // Without a running server the open fails instead of launching one, and client stays null.
        client = jack_client_open ("vantor-probe", JackNoStartServer, &status);

        if (client == nullptr)
            return;

        for (int i = 0; i < numFeeds; ++i)
            feeds.push_back (jack_port_register (client, ("feed_" + std::to_string (i + 1)).c_str(),
                                                 JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));

        for (int i = 0; i < numRecorders; ++i)
        {
            recorders.push_back (jack_port_register (client, ("rec_" + std::to_string (i + 1)).c_str(),
                                                     JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
            // Allocated at full length here, so the callback copies samples without ever growing a
            // vector.
            storage.emplace_back ((size_t) recordCapacity, 0.0f);
        }

        jack_set_process_callback (client, process, this);
        jack_set_xrun_callback (client, [] (void* self) { ++static_cast<JackProbe*> (self)->xrunCount; return 0; }, this);
        // Activation comes last: from here the process callback may run, and it walks feeds,
        // recorders and storage, which must no longer change size.
        jack_activate (client);
    }

    JackProbe::~JackProbe()
    {
        if (client != nullptr)
        {
            // Stops the callbacks before the members they use are destroyed.
            jack_deactivate (client);
            jack_client_close (client);
        }
    }

    double JackProbe::getSampleRate() const noexcept { return client ? jack_get_sample_rate (client) : 0.0; }
    int JackProbe::getBlockSize() const noexcept     { return client ? (int) jack_get_buffer_size (client) : 0; }

    // The phase is left alone, so a new frequency carries on from the sine's current angle. feed
    // is not range-checked here.
    void JackProbe::setSignal (int feed, Signal s)
    {
        signals[(size_t) feed].dc = s.dc;
        signals[(size_t) feed].amplitude = s.amplitude;
        signals[(size_t) feed].frequency = s.frequency;
    }

    bool JackProbe::connectFeedTo (int feed, const std::string& destination)
    {
        // A probe that could not open has no ports to connect.
        if (client == nullptr || feed < 0 || (size_t) feed >= feeds.size())
            return false;

        const int r = jack_connect (client, jack_port_name (feeds[(size_t) feed]), destination.c_str());
        // EEXIST means the two ports were already connected, which is the state asked for.
        return r == 0 || r == EEXIST;
    }

    bool JackProbe::connectRecorderFrom (int recorder, const std::string& source)
    {
        if (client == nullptr || recorder < 0 || (size_t) recorder >= recorders.size())
            return false;

        const int r = jack_connect (client, source.c_str(), jack_port_name (recorders[(size_t) recorder]));
        return r == 0 || r == EEXIST;
    }

    bool JackProbe::recorderConnected (int recorder) const
    {
        return jack_port_connected (recorders[(size_t) recorder]) > 0;
    }

    void JackProbe::disconnectAll()
    {
        for (auto* p : feeds)     jack_port_disconnect (client, p);
        for (auto* p : recorders) jack_port_disconnect (client, p);
    }

    void JackProbe::startRecording()
    {
        recording_ = true;
        // Only a request: render() clears it once it has reset the count, and the wait below,
        // about 20 seconds at least, watches for that. On return after a taken restart,
        // getNumRecorded() counts new samples only.
        restart = true;

        // The process callback takes the restart at its next block; JACK runs on its own clock.
        for (int i = 0; i < 20000 && restart.load(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    bool JackProbe::waitForSamples (int numSamples, int timeoutMs)
    {
        const int target = getNumRecorded() + numSamples;
        const auto capacity = storage.empty() ? 0 : (int) storage.front().size();
        // The target is capped because recording stops at capacity. With room for 480000 samples
        // and 479000 recorded, asking for 2000 more waits for 480000, not for 481000, which would
        // never come.
        return waitUntil ([&] { return getNumRecorded() >= std::min (target, capacity); }, timeoutMs);
    }

    bool JackProbe::connectPorts (const std::string& source, const std::string& destination)
    {
        const int r = jack_connect (client, source.c_str(), destination.c_str());
        return r == 0 || r == EEXIST;
    }

    bool JackProbe::disconnectPorts (const std::string& source, const std::string& destination)
    {
        return jack_disconnect (client, source.c_str(), destination.c_str()) == 0;
    }

    std::vector<float> JackProbe::recording (int recorder, int start, int count) const
    {
        const int n = getNumRecorded();
        // A negative count means everything from start on, and a longer one is cut to what exists:
        // with 120 recorded, start 100 and count 50 give 20 samples.
        if (count < 0 || start + count > n)
            count = std::max (0, n - start);

        const auto& s = storage[(size_t) recorder];
        return { s.begin() + start, s.begin() + start + count };
    }

    std::vector<std::string> JackProbe::portsOf (const std::string& clientName, bool outputs) const
    {
        std::vector<std::string> result;
        // JACK reads this as a regular expression. The anchor and the colon keep out clients whose
        // names merely contain clientName.
        const auto pattern = "^" + clientName + ":";

        if (const char** ports = jack_get_ports (client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                 outputs ? JackPortIsOutput : JackPortIsInput))
        {
            for (auto** p = ports; *p != nullptr; ++p)
                result.emplace_back (*p);

            // The array belongs to the caller and is freed with JACK's own function, after the
            // names have been copied.
            jack_free (ports);
        }

        return result;
    }

    int JackProbe::process (jack_nframes_t n, void* self)
    {
        static_cast<JackProbe*> (self)->render (n);
        return 0;
    }

    void JackProbe::render (jack_nframes_t n)
    {
        const double rate = jack_get_sample_rate (client);

        for (size_t f = 0; f < feeds.size(); ++f)
        {
            auto* out = static_cast<float*> (jack_port_get_buffer (feeds[f], n));
            auto& s = signals[f];
            const float dc = s.dc, amp = s.amplitude;
            const double inc = 2.0 * M_PI * s.frequency.load() / rate;

            for (jack_nframes_t i = 0; i < n; ++i)
            {
                out[i] = dc + amp * (float) std::sin (s.phase);
                // The phase lives on between blocks, so the sine has no jump at block edges;
                // wrapping keeps it below one turn.
                s.phase = std::fmod (s.phase + inc, 2.0 * M_PI);
            }
        }

        // The reset happens on this thread so that the count has a single writer. Set from
        // elsewhere, it could be overwritten by the store that ends a block in progress.
        if (restart.exchange (false))
            recorded.store (0, std::memory_order_release);

        if (! recording_ || storage.empty())
            return;

        const int start = recorded.load (std::memory_order_relaxed);
        const int capacity = (int) storage.front().size();
        // The last block may fit only in part: with 100 samples of room and a block of 256, 100
        // are copied, and later blocks return below.
        const int count = std::min ((int) n, capacity - start);

        if (count <= 0)
            return;

        for (size_t r = 0; r < recorders.size(); ++r)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (recorders[r], n));
            std::copy (in, in + count, storage[r].begin() + start);
        }

        // Published after the copy, so a reader that sees the new count through getNumRecorded()
        // also sees the samples.
        recorded.store (start + count, std::memory_order_release);
    }

    float rms (const std::vector<float>& v, int start, int count)
    {
        if (count < 0) count = (int) v.size() - start;
        // An empty range is silence, and the division below never meets a zero count.
        if (count <= 0) return 0.0f;
        double sum = 0;
        for (int i = start; i < start + count; ++i) sum += (double) v[(size_t) i] * v[(size_t) i];
        return (float) std::sqrt (sum / count);
    }

    float peak (const std::vector<float>& v, int start, int count)
    {
        if (count < 0) count = (int) v.size() - start;
        float p = 0;
        for (int i = start; i < start + count; ++i) p = std::max (p, std::abs (v[(size_t) i]));
        return p;
    }

    double frequencyByZeroCrossings (const std::vector<float>& v, double sampleRate, int start, int count)
    {
        // Whole periods between the first rising crossing and the last: no partial period at
        // either end counts.
        if (count < 0) count = (int) v.size() - start;
        count = std::min (count, (int) v.size() - start);
        int first = -1, last = -1, rising = 0;
        for (int i = start + 1; i < start + count; ++i)
        {
            // A sample of exactly zero belongs to the positive side, so a crossing through it
            // counts once.
            if (v[(size_t) i - 1] < 0.0f && v[(size_t) i] >= 0.0f)
            {
                if (first < 0) first = i;
                last = i;
                ++rising;
            }
        }
        // Rising crossings at 10, 58 and 106 span two periods in 96 samples: 2 * 48000 / 96 = 1000
        // Hz. Fewer than two crossings hold no whole period and give 0.
        return rising > 1 ? (rising - 1) * sampleRate / (last - first) : 0.0;
    }

    int firstAbove (const std::vector<float>& v, float threshold)
    {
        for (size_t i = 0; i < v.size(); ++i)
            if (std::abs (v[i]) > threshold)
                return (int) i;
        return -1;
    }
}
