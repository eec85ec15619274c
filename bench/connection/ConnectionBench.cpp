// The connection against the bare socket it runs on, measured in the same run:
//  - round trip of a small request and its reply vs. a raw ping-pong of the same byte counts;
//  - one-way throughput of pushAudioInput:sampleRate: with 256 stereo frames vs. raw writes of
//    the same bytes.
// Both sides run in this process on their own threads, over real Unix sockets.
// At the end the two ratios are printed against their targets.

#include "VantorExtensionEnd.h"
#include "VantorHostClient.h"
#include "VantorHostProtocol.h"
#include "VantorHostXPCSupport.h"
#include "VantorListener.h"
#include "VantorRemoteAudioFrame.h"

#include "BestTimeReporter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
    // Stereo frames in one push: pushPayload encodes this many samples for each of the two
    // channels.
    constexpr int samplesPerPush = 256;
    // Pushes sent before an iteration waits for delivery, so the cost of that one wait is spread
    // over the batch: 256 pushes of 256 frames make 65536 frames an iteration.
    constexpr int pushesPerIteration = 256;

    // Runs each reply inside the call itself and does no work of its own, so the timings hold the
    // connection's cost and not an engine's.
    struct CountingEngine : VantorHostEngineXPC
    {
        // Raised where pushes are delivered and read by the benchmark's thread, hence atomic. It
        // is never reset, so readers compare it with a running total.
        std::atomic<std::int64_t> pushes { 0 };

        void bootWithReply (Reply r) override { r(); }
        void loadPluginWithPath (std::string, Reply r) override { r(); }
        void unloadPluginWithReply (Reply r) override { r(); }
        void selectInputDevice (std::string, ErrorTextReply r) override { r (std::nullopt); }
        void selectOutputDevice (std::string, ErrorTextReply r) override { r (std::nullopt); }
        void selectInputPair (std::int64_t, Reply r) override { r(); }
        void selectOutputPair (std::int64_t, Reply r) override { r(); }
        void setMasterGain (float, Reply r) override { r(); }
        void setMuted (bool, Reply r) override { r(); }
        void setInputMonitoring (bool, Reply r) override { r(); }
        // A push has no reply, so this count is the one sign that it arrived. The audio itself is
        // dropped.
        void pushAudioInput (VantorValue::Bytes, double) override { pushes.fetch_add (1, std::memory_order_release); }
        void setMidiInputDevices (std::vector<std::string>, Reply r) override { r(); }
        void resizeEditorWithWidth (double, double, Reply r) override { r(); }
        void fetchDeviceInventoryWithReply (InventoryReply r) override { r ({}); }
        void fetchParametersWithReply (ParametersReply r) override { r ({}); }
        void capturePluginStateWithReply (StateReply r) override { r (std::nullopt); }
        void applyPluginState (VantorValue::Bytes, AppliedReply r) override { r (false); }
    };

    /** An extension end and a connected client, for the connection's benchmarks. */
    struct Pair
    {
        std::string dir;
        std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
        std::unique_ptr<VantorListener> listener;
        std::unique_ptr<VantorHostClient> client;
        // Guards connections while the accept handler appends to it.
        std::mutex lock;
        std::vector<std::shared_ptr<VantorConnection>> connections;

        Pair()
        {
            // A writable array and not a literal, because mkdtemp replaces the six X characters in
            // place.
            char templ[] = "/tmp/vantor-bench-XXXXXX";
            dir = ::mkdtemp (templ);
            auto l = VantorListener::listen (dir + "/run/extension.sock", [this] (std::shared_ptr<VantorConnection> c)
            {
                // Every accepted connection answers on the same engine, so its push count covers
                // the whole Pair.
                VantorExtensionEnd::setUp (c, engine, [] (const VantorConnectionError&) {});
                std::lock_guard<std::mutex> g (lock);
                connections.push_back (c);
                return true;
            });
            listener = std::move (l.listener);
            client = VantorHostClient::connect (dir + "/run/extension.sock", nullptr).client;
        }

        ~Pair()
        {
            // The client goes first, then the listener, so that no further connection should be
            // accepted while the loop below walks the vector without the lock. The directory goes
            // last, once nothing needs the socket in it.
            client.reset();
            listener.reset();
            for (auto& c : connections)
                c->invalidate();
            std::system (("rm -rf " + dir).c_str());
        }
    };

    // Encodes the message with the connection's own framing and measures the result, so the raw
    // side moves the byte count of a real frame and follows any change of the format.
    std::size_t frameSize (const VantorWireMessage& m)
    {
        std::vector<char> f;
        VantorWire::appendFrame (m, f);
        return f.size();
    }

    VantorWireMessage gainRequest()
    {
        VantorWireMessage m;
        m.type = VantorWireMessage::Type::request;
        m.id = 1000;
        m.name = VantorHostEngineXPC::Names::setMasterGain;
        // The same gain that RoundTrip_SetMasterGainBlocking sends; keep the two alike so that
        // both sides carry equal requests.
        m.arguments = { 0.5f };
        return m;
    }

    VantorWireMessage gainReply()
    {
        VantorWireMessage m;
        m.type = VantorWireMessage::Type::reply;
        // The id given in gainRequest, as a reply to that request would carry.
        m.id = 1000;
        return m;
    }

    VantorValue::Bytes pushPayload()
    {
        std::vector<float> left (samplesPerPush, 0.25f), right (samplesPerPush, -0.25f);
        return VantorRemoteAudioFrame::encode (left.data(), right.data(), samplesPerPush);
    }

    VantorWireMessage pushMessage()
    {
        VantorWireMessage m;
        m.type = VantorWireMessage::Type::oneWay;
        m.name = VantorHostEngineXPC::Names::pushAudioInput;
        // Payload and rate match those PushThroughput_PushAudioInput passes, which keeps the two
        // throughput figures comparable.
        m.arguments = { pushPayload(), 48000.0 };
        return m;
    }

    // A stream socket may hand over less than was asked for, so this loops until n bytes are in:
    // with n = 10 and a first read of 4, p moves on by 4 and 6 remain. False means end of stream
    // or an error, and the buffer may then be partly filled.
    bool readExactly (int fd, char* p, std::size_t n)
    {
        while (n > 0)
        {
            const auto r = ::read (fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<std::size_t> (r);
        }
        return true;
    }

    // The counterpart of readExactly: a short write continues from where it stopped, and n = 0
    // succeeds without touching the socket.
    bool writeAll (int fd, const char* p, std::size_t n)
    {
        while (n > 0)
        {
            const auto w = ::write (fd, p, n);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<std::size_t> (w);
        }
        return true;
    }
}

//==============================================================================
static void RoundTrip_RawSocketPingPong (benchmark::State& state)
{
    const auto requestBytes = frameSize (gainRequest());
    const auto replyBytes = frameSize (gainReply());
    int fds[2];
    ::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);

    // Plays the extension's part: waits for a whole request before it writes a reply, and ends
    // when either call fails.
    std::thread echo ([&]
    {
        std::vector<char> in (requestBytes), out (replyBytes, 'r');
        while (readExactly (fds[1], in.data(), in.size()) && writeAll (fds[1], out.data(), out.size())) {}
    });

    // Only the lengths matter here; the echo thread never looks at the contents.
    std::vector<char> request (requestBytes, 'q'), reply (replyBytes);
    for (auto _ : state)
    {
        writeAll (fds[0], request.data(), request.size());
        readExactly (fds[0], reply.data(), reply.size());
    }

    ::shutdown (fds[0], SHUT_RDWR);
    // The shutdown above ends the echo thread's blocked read, without which this join would wait
    // forever. The descriptors are closed only after it, when no thread uses them.
    echo.join();
    ::close (fds[0]);
    ::close (fds[1]);
    state.counters["request_bytes"] = static_cast<double> (requestBytes);
    state.counters["reply_bytes"] = static_cast<double> (replyBytes);
}
// Wall-clock time, because the measuring thread mostly sleeps while the other side works, and its
// CPU time would leave that out.
BENCHMARK (RoundTrip_RawSocketPingPong)->UseRealTime();

static void RoundTrip_SetMasterGainBlocking (benchmark::State& state)
{
    // Made before the loop, so connecting is not part of the measured time.
    Pair pair;
    for (auto _ : state)
        if (! pair.client->setMasterGain (0.5f).ok())
            state.SkipWithError ("request failed");
}
BENCHMARK (RoundTrip_SetMasterGainBlocking)->UseRealTime();

//==============================================================================
static void PushThroughput_RawSocketWrites (benchmark::State& state)
{
    std::vector<char> frame;
    // Encoded once, ahead of the loop, so the baseline times the socket and not the framing.
    VantorWire::appendFrame (pushMessage(), frame);
    int fds[2];
    ::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);

    std::atomic<std::int64_t> received { 0 };
    // Counts bytes and not frames, since one read may return several frames or a part of one.
    std::thread reader ([&]
    {
        std::vector<char> buf (64 * 1024);
        for (;;)
        {
            const auto n = ::read (fds[1], buf.data(), buf.size());
            if (n <= 0)
                return;
            received.fetch_add (n, std::memory_order_release);
        }
    });

    // A running total over all iterations, like received: after 3 iterations it stands at 3 * 256
    // frame sizes.
    std::int64_t sent = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < pushesPerIteration; ++i)
            writeAll (fds[0], frame.data(), frame.size());
        sent += static_cast<std::int64_t> (frame.size()) * pushesPerIteration;
        // The iteration ends when the reader has taken everything, so bytes still sitting in the
        // socket buffer do not count as delivered.
        while (received.load (std::memory_order_acquire) < sent)
            std::this_thread::yield();
    }

    ::shutdown (fds[0], SHUT_RDWR);
    reader.join();
    ::close (fds[0]);
    ::close (fds[1]);
    state.SetItemsProcessed (state.iterations() * pushesPerIteration);
    state.SetBytesProcessed (state.iterations() * pushesPerIteration * static_cast<std::int64_t> (frame.size()));
}
BENCHMARK (PushThroughput_RawSocketWrites)->UseRealTime();

static void PushThroughput_PushAudioInput (benchmark::State& state)
{
    Pair pair;
    const auto payload = pushPayload();
    // The client's sending side, not pair.engine, which counts the pushes at the other end.
    auto& engine = pair.client->engine();

    std::int64_t sent = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < pushesPerIteration; ++i)
            engine.pushAudioInput (payload, 48000.0);
        sent += pushesPerIteration;
        // Waits for delivery as the raw benchmark does, but in pushes, since the engine sees whole
        // messages. The acquire pairs with the release in CountingEngine.
        while (pair.engine->pushes.load (std::memory_order_acquire) < sent)
            std::this_thread::yield();
    }
    state.SetItemsProcessed (state.iterations() * pushesPerIteration);
    // Uses the size of the full frame and not of the payload alone, so the byte rate is on the
    // same footing as the raw one.
    state.SetBytesProcessed (state.iterations() * pushesPerIteration * static_cast<std::int64_t> (frameSize (pushMessage())));
}
BENCHMARK (PushThroughput_PushAudioInput)->UseRealTime();

//==============================================================================
int main (int argc, char** argv)
{
    using namespace vantor::bench;
    return runWithRatios (argc, argv, BestTimeReporter::Clock::real, [] (const BestTimeReporter& r)
    {
        // Time over time, where lower is better: 30 us against a raw 20 us gives 1.5x.
        r.printRatio ("Round trip, connection / raw ping-pong", "RoundTrip_SetMasterGainBlocking",
                      "RoundTrip_RawSocketPingPong", "x", "target: within 2x");
        // The names are swapped against the round trip because throughput is the inverse of time:
        // raw 1 ms over connection 1.6 ms gives 0.625 of the raw throughput, and higher is better.
        r.printRatio ("Push throughput, connection / raw writes", "PushThroughput_RawSocketWrites",
                      "PushThroughput_PushAudioInput", "", "target: at least 0.5");
    });
}
