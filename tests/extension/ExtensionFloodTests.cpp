// The extension beside peers that flood it, stall mid-frame, sit idle or push 32 MiB at once: a well-behaved
// client's requests wait for at most one of the flooder's units of work (counted by the
// extension), the process's memory stays bounded, and SIGTERM still ends it at once.

#include "ExtensionRig.h"

#include "VantorHostEngineXPC.h"
#include "VantorHostServer.h"
#include "VantorWire.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace vantor::test;

namespace
{
    /** Resident memory of a process in bytes, from /proc. */
    std::int64_t residentBytes (pid_t pid)
    {
        std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
        std::string line;
        while (std::getline (status, line))
            if (line.rfind ("VmRSS:", 0) == 0)
                return std::atoll (line.c_str() + 6) * 1024;
        return -1;
    }

    /** Small ASan quarantine in the extension started meanwhile, so that its resident memory
        shows what it holds rather than what the sanitizer keeps of what it freed. */
    struct SmallQuarantine
    {
        SmallQuarantine()
        {
            if (const char* o = std::getenv ("ASAN_OPTIONS"))
                before = o;
            setenv ("ASAN_OPTIONS", (before ? *before + ":" : std::string()).append ("quarantine_size_mb=4").c_str(), 1);
        }
        ~SmallQuarantine()
        {
            if (before)
                setenv ("ASAN_OPTIONS", before->c_str(), 1);
            else
                unsetenv ("ASAN_OPTIONS");
        }
        std::optional<std::string> before;
    };

    std::string frameOf (const VantorWireMessage& m)
    {
        std::vector<char> frame;
        VantorWire::appendFrame (m, frame);
        return { frame.begin(), frame.end() };
    }

    /** A request that changes nothing (pair 0 is already chosen). */
    std::string floodRequest (std::uint64_t id)
    {
        VantorWireMessage m;
        m.type = VantorWireMessage::Type::request;
        m.id = id;
        m.name = VantorHostEngineXPC::Names::selectInputPair;
        m.arguments = { VantorValue (std::int64_t (0)) };
        return frameOf (m);
    }

    enum class Kind { floodReadingReplies, floodNotReading, halfFrame, idle, largePush };

    /** A peer on a raw socket that floods the extension in one of the ways above. */
    class Flooder
    {
    public:
        Flooder (const std::string& socketPath, Kind kind)
        {
            fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy (address.sun_path, socketPath.c_str(), sizeof (address.sun_path) - 1);
            EXPECT_EQ (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0) << std::strerror (errno);

            if (kind == Kind::halfFrame)
            {
                const auto frame = floodRequest (1);
                EXPECT_GT (::send (fd, frame.data(), frame.size() / 2, MSG_NOSIGNAL), 0);
            }

            if (kind == Kind::largePush)
            {
                // 32 MiB of audio in one push, then a request: its reply tells that the push
                // before it has been handled (a connection handles its messages in order).
                VantorWireMessage push;
                push.type = VantorWireMessage::Type::oneWay;
                push.name = VantorHostEngineXPC::Names::pushAudioInput;
                push.arguments = { VantorValue (VantorValue::Bytes (32u << 20, 0)), VantorValue (48000.0) };
                const auto frames = frameOf (push) + floodRequest (1);
                for (std::size_t done = 0; done < frames.size();)
                {
                    const auto n = ::send (fd, frames.data() + done, frames.size() - done, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    done += (std::size_t) n;
                    written += (std::size_t) n;
                }
                char reply[64];
                read += (std::size_t) std::max<ssize_t> (0, ::recv (fd, reply, sizeof (reply), 0));
            }

            if (kind == Kind::floodReadingReplies || kind == Kind::floodNotReading)
                writer = std::thread ([this]
                {
                    // Many requests per write, as fast as the socket takes them.
                    std::string batch;
                    for (std::uint64_t id = 1; ! stop; id += 256)
                    {
                        batch.clear();
                        for (std::uint64_t i = 0; i < 256; ++i)
                            batch += floodRequest (id + i);
                        for (std::size_t done = 0; done < batch.size() && ! stop;)
                        {
                            const auto n = ::send (fd, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
                            if (n <= 0)
                                return;
                            done += (std::size_t) n;
                            written += (std::size_t) n;
                        }
                    }
                });

            if (kind == Kind::floodReadingReplies)
                reader = std::thread ([this]
                {
                    char buffer[65536];
                    while (! stop)
                    {
                        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
                        if (n <= 0)
                            return;
                        read += (std::size_t) n;
                    }
                });
        }

        ~Flooder()
        {
            stop = true;
            ::shutdown (fd, SHUT_RDWR);
            if (writer.joinable())
                writer.join();
            if (reader.joinable())
                reader.join();
            ::close (fd);
        }

        std::atomic<std::size_t> written { 0 }, read { 0 };

    private:
        int fd = -1;
        std::atomic<bool> stop { false };
        std::thread writer, reader;
    };

    std::int64_t statOf (const VantorValue::Map& stats, const char* key)
    {
        auto it = stats.find (key);
        return it == stats.end() ? -1 : it->second.asInteger();
    }

    TEST (ExtensionFlood, AWellBehavedClientWaitsForAtMostOneOfAFloodersUnitsAndMemoryStaysBounded)
    {
        SmallQuarantine quarantine;
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_TRUE (rig.notifications->waitFor ([] (const auto& n) { return n.count ("engineBooted") == 1; }));

        // Stated bounds: a request waits for at most one unit of each other connection with
        // work (here one flooder); the extension's resident memory grows by at most 24 MB over
        // its figure before the floods (a push's 32 MiB kept for good would pass it).
        constexpr std::int64_t mostUnitsAhead = 1;
        constexpr std::int64_t memoryBound = 24 << 20;

        for (int i = 0; i < 200; ++i)   // warm up what a client's requests use
            ASSERT_TRUE (rig.client->fetchEngineStats().ok());
        const auto before = residentBytes (rig.process->pid());
        const auto fdsBefore = rig.openFileDescriptors();
        ASSERT_GT (before, 0);

        struct Case
        {
            const char* what;
            Kind kind;
        };
        for (const auto& c : { Case { "a flood that reads its replies", Kind::floodReadingReplies },
                               Case { "a flood that does not read its replies", Kind::floodNotReading },
                               Case { "half a frame", Kind::halfFrame },
                               Case { "an idle peer", Kind::idle },
                               Case { "a push of 32 MiB", Kind::largePush } })
        {
            SCOPED_TRACE (c.what);

            // A client of its own per case, once the previous flooder's connection is gone: what
            // a flooder left in its socket is still read and run after it leaves, and would be a
            // second connection with work.
            auto calm = rig.connectAnother();
            ASSERT_NE (calm.client, nullptr);
            ASSERT_TRUE (waitWithoutDispatching ([&] { return rig.openFileDescriptors() <= fdsBefore + 1; }, 60000))
                << rig.openFileDescriptors() << " descriptors open, " << fdsBefore << " before";
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE (calm.client->fetchEngineStats().ok());

            Flooder flooder (rig.process->socketPath(), c.kind);
            const bool floods = c.kind == Kind::floodReadingReplies || c.kind == Kind::floodNotReading;
            if (floods)
            {
                ASSERT_TRUE (waitWithoutDispatching ([&] { return flooder.written.load() > (1u << 16); }));
            }
            const auto readBefore = flooder.read.load();

            std::int64_t most = 0, ownUnits = -1;
            for (int i = 0; i < 100; ++i)
            {
                auto stats = calm.client->fetchEngineStats();
                ASSERT_TRUE (stats.ok()) << stats.error;
                most = std::max (most, statOf (*stats.value, VantorHostServer::mostRequestsAheadKey));
                const auto run = statOf (*stats.value, VantorHostServer::requestsRunKey);
                if (ownUnits >= 0)
                {
                    EXPECT_EQ (run, ownUnits + 1) << "the figures are this connection's own";
                }
                ownUnits = run;
            }
            EXPECT_LE (most, mostUnitsAhead);

            // While a large push is read and split the process holds it (one frame at most);
            // afterwards that memory must come back, not stay for good.
            if (c.kind == Kind::largePush)
            {
                EXPECT_TRUE (waitWithoutDispatching ([&] { return residentBytes (rig.process->pid()) - before <= memoryBound; }, 60000));
            }

            const auto now = residentBytes (rig.process->pid());
            EXPECT_LE (now - before, memoryBound) << "resident " << now / 1e6 << " MB, " << before / 1e6 << " MB before";
            std::cerr << "  " << c.what << ": " << flooder.written.load() << " bytes of requests written, at most " << most
                      << " of its units ahead of a request, resident memory " << (now - before) / 1e6 << " MB over the figure before"
                      << std::endl;

            if (c.kind == Kind::largePush)
            {
                EXPECT_GT (flooder.read.load(), 0u) << "the request after the push was answered";
            }

            // The flood went on while the client was answered.
            if (c.kind == Kind::floodReadingReplies)
            {
                EXPECT_GT (flooder.read.load(), readBefore);
            }
        }

        EXPECT_FALSE (rig.lost.load());
        EXPECT_EQ (rig.process->exitStatus(), std::nullopt);
    }

    // The process ends in about a second under the sanitizers (it took 76 s when queued
    // requests still ran); the bound leaves room for a loaded machine, the figure is printed.
    TEST (ExtensionFlood, SigtermDuringAFloodEndsTheProcessWithoutRunningTheQueuedRequests)
    {
        ExtensionRig rig;
        ASSERT_TRUE (rig.ready());
        ASSERT_TRUE (rig.notifications->waitFor ([] (const auto& n) { return n.count ("engineBooted") == 1; }));
        std::vector<std::unique_ptr<Flooder>> flooders;
        flooders.push_back (std::make_unique<Flooder> (rig.process->socketPath(), Kind::floodReadingReplies));
        flooders.push_back (std::make_unique<Flooder> (rig.process->socketPath(), Kind::floodNotReading));
        ASSERT_TRUE (waitWithoutDispatching ([&] { return flooders[0]->read.load() > (1u << 16); }));

        const auto start = std::chrono::steady_clock::now();
        kill (rig.process->pid(), SIGTERM);
        const auto status = rig.process->waitForExit (10000);
        ASSERT_TRUE (status.has_value()) << "still running 10 s after SIGTERM\n" << rig.log();
        std::cerr << "  ended " << std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count()
                  << " s after SIGTERM" << std::endl;
        EXPECT_FALSE (status->signalled) << status->describe();
        EXPECT_EQ (status->code, 0) << rig.log();
        flooders.clear();
    }
}
