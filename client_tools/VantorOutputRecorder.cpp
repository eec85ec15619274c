/*
 * Records one stereo output pair of the extension as a JACK client with two input ports. Opening
 * allocates the buffers, installs the callbacks, activates the client and then patches it to the
 * ports found by name and process. While recording is on, the process callback appends to those
 * fixed buffers until they are full. It is the one writer, and publishes its progress through
 * counters that are stored after the data they cover.
 */
#include "VantorOutputRecorder.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace
{
    void quiet (const char*) {}

    // "vantor-host:out_3" gives "vantor-host"; a name without a colon comes back whole.
    std::string clientOf (const std::string& port) { return port.substr (0, port.find (':')); }

    /** The extension's output ports, by JACK client. */
    std::map<std::string, std::vector<std::string>> extensionOutputs (jack_client_t* client)
    {
        std::map<std::string, std::vector<std::string>> byClient;

        // The pattern allows a suffix after the client name, since JACK renames a second client of
        // the same name. The result is null when nothing matches and otherwise ends with a null
        // entry; the names are copied because jack_free releases them.
        if (const char** names = jack_get_ports (client, "^vantor-host[^:]*:out_[0-9]+$", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput))
        {
            for (auto** n = names; *n != nullptr; ++n)
                byClient[clientOf (*n)].push_back (*n);
            jack_free (names);
        }

        return byClient;
    }

    /** The two ports of pair `pairIndex` of the extension whose process is `extensionPid` (0
        when unknown: then the only extension on the server). */
    bool findSources (jack_client_t* client, pid_t extensionPid, int pairIndex, std::string (&sources)[2], std::string& error)
    {
        // Several extensions may share a server: the one whose process we started is ours.
        const auto outputs = extensionOutputs (client);
        const std::vector<std::string>* ours = nullptr;

        for (const auto& [name, ports] : outputs)
            if (extensionPid > 0 && jack_get_client_pid (name.c_str()) == extensionPid)
                ours = &ports;

        // Also reached when a process id was given but no client matched it: a single extension on
        // the server is then taken as ours.
        if (ours == nullptr && outputs.size() == 1)
            ours = &outputs.begin()->second;

        if (ours == nullptr)
        {
            error = outputs.empty() ? "the extension has no output ports on this JACK server (is an output device chosen?)"
                                    : "several extensions run on this JACK server and ours cannot be told apart";
            return false;
        }

        for (int c = 0; c < 2; ++c)
        {
            // Port numbers start at 1: pair 0 is out_1 and out_2, pair 1 is out_3 and out_4.
            const auto wanted = clientOf (ours->front()) + ":out_" + std::to_string (2 * pairIndex + c + 1);

            if (std::find (ours->begin(), ours->end(), wanted) == ours->end())
            {
                error = "the extension has no port " + wanted;
                return false;
            }

            sources[c] = wanted;
        }

        return true;
    }
}

// Each early return destroys the half-built recorder, whose destructor closes the client; the
// caller gets null and the reason in error.
std::unique_ptr<VantorOutputRecorder> VantorOutputRecorder::open (pid_t extensionPid, int pairIndex, double seconds, std::string& error)
{
    // These handlers apply to the whole process and are set before the open, so that a missing
    // server is reported through error and not printed by JACK.
    jack_set_error_function (quiet);
    jack_set_info_function (quiet);
    std::unique_ptr<VantorOutputRecorder> r (new VantorOutputRecorder());
    jack_status_t status {};
    r->client = jack_client_open ("vantorctl-record", JackNoStartServer, &status);

    if (r->client == nullptr)
    {
        error = "no JACK server to record from";
        return {};
    }

    r->rate = jack_get_sample_rate (r->client);
    r->block = (int) jack_get_buffer_size (r->client);
    // All memory is taken here because the process callback must not allocate. At 48000 Hz, 2.5
    // seconds make 120000 samples per channel.
    const auto capacity = (std::size_t) std::ceil (seconds * r->rate);

    for (auto& c : r->channels)
        c.assign (capacity, 0.0f);

    // One entry per block, with spares for a partial last one: 120000 samples in blocks of 1024
    // give 117 + 2. The max avoids a division by zero.
    r->arrivals.resize (capacity / (size_t) std::max (1, r->block) + 2);

    if (! findSources (r->client, extensionPid, pairIndex, r->sources, error))
        return {};

    for (int c = 0; c < 2; ++c)
        r->ports[c] = jack_port_register (r->client, c == 0 ? "rec_left" : "rec_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);

    // The callbacks have to be installed before activation, and ports can be connected only after
    // it.
    if (r->ports[0] == nullptr || r->ports[1] == nullptr
        || jack_set_process_callback (r->client, process, r.get()) != 0
        || jack_set_xrun_callback (r->client, xrun, r.get()) != 0
        || jack_activate (r->client) != 0)
    {
        error = "could not start the JACK recorder";
        return {};
    }

    for (int c = 0; c < 2; ++c)
    {
        if (jack_connect (r->client, r->sources[(size_t) c].c_str(), jack_port_name (r->ports[c])) != 0)
        {
            error = "could not patch the recorder to " + r->sources[(size_t) c];
            return {};
        }
    }

    return r;
}

bool VantorOutputRecorder::follow (pid_t extensionPid, int pairIndex, std::string& error)
{
    // Looked up into a local array, so that a failed search leaves the present patch and sources
    // untouched.
    std::string found[2];
    if (! findSources (client, extensionPid, pairIndex, found, error))
        return false;

    for (int c = 0; c < 2; ++c)
    {
        // Drops whatever the port is connected to without naming it, so this works when the old
        // source port has already vanished.
        jack_port_disconnect (client, ports[c]);
        if (jack_connect (client, found[c].c_str(), jack_port_name (ports[c])) != 0)
        {
            error = "could not patch the recorder to " + found[c];
            return false;
        }
        sources[c] = found[c];
    }

    return true;
}

VantorOutputRecorder::~VantorOutputRecorder()
{
    if (client != nullptr)
    {
        // Ends the callbacks before the client closes and the buffers they write to are freed.
        jack_deactivate (client);
        jack_client_close (client);
    }
}

// Does not rewind: after a stop, recording goes on behind the samples already taken.
void VantorOutputRecorder::start() noexcept { recording.store (true, std::memory_order_release); }
void VantorOutputRecorder::stop() noexcept { recording.store (false, std::memory_order_release); }

// The same clock that stamps the blocks, so the two can be compared directly.
std::uint64_t VantorOutputRecorder::now() noexcept { return jack_get_time(); }

std::vector<VantorOutputRecorder::BlockTime> VantorOutputRecorder::blockTimes() const
{
    // The acquire pairs with the release store in process(), so the first n entries are completely
    // written when they are copied.
    const auto n = (size_t) numArrivals.load (std::memory_order_acquire);
    return { arrivals.begin(), arrivals.begin() + (std::ptrdiff_t) std::min (n, arrivals.size()) };
}

int VantorOutputRecorder::xrun (void* self)
{
    static_cast<VantorOutputRecorder*> (self)->xrunCount.fetch_add (1, std::memory_order_relaxed);
    return 0;
}

int VantorOutputRecorder::process (jack_nframes_t frames, void* self)
{
    auto& r = *static_cast<VantorOutputRecorder*> (self);

    if (! r.recording.load (std::memory_order_acquire))
        return 0;

    // Relaxed is enough, as this callback alone changes the count.
    const auto done = r.recorded.load (std::memory_order_relaxed);
    // Cuts the last block to the space left: with 119808 of 120000 samples done, a block of 1024
    // adds 192, and later blocks add none.
    const auto n = std::min<std::int64_t> (frames, (std::int64_t) r.channels[0].size() - done);

    if (n <= 0)
        return 0;

    if (const auto a = r.numArrivals.load (std::memory_order_relaxed); a < (std::int64_t) r.arrivals.size())
    {
        // Holds the position of the block's first sample and the time of this callback; the count
        // is raised afterwards so that blockTimes() never sees a half-written entry.
        r.arrivals[(size_t) a] = { done, jack_get_time() };
        r.numArrivals.store (a + 1, std::memory_order_release);
    }

    for (int c = 0; c < 2; ++c)
    {
        const auto* in = static_cast<const float*> (jack_port_get_buffer (r.ports[c], frames));
        std::copy (in, in + n, r.channels[c].data() + done);
    }

    // Stored after both channels are copied, so a reader that acquires this count finds the
    // samples below it in place.
    r.recorded.store (done + n, std::memory_order_release);
    return 0;
}
