// One connection against a peer over a socket pair, below the typed protocols: what reaches
// the exported object, which replies are refused, and how sending behaves when the peer
// stops reading.

#include "ConnectionTestSupport.h"

#include <atomic>
#include <fstream>
#include <unistd.h>
#include <sys/socket.h>

using namespace vantor::test;
using K = VantorValue::Kind;
using Arg = VantorInterface::Argument;
using Code = VantorConnectionError::Code;

namespace
{
    /** Records whatever arrives, whatever its kinds, and replies with nothing. */
    struct RecordingObject : VantorExportedObject, CallRecorder
    {
        // Records before replying, so once the requester has its reply the call is already
        // counted. The reply tests false when there is none to send, as for a one-way message.
        void receive (const VantorInterface::Message& message, VantorValueList arguments, VantorReply reply) override
        {
            record (message.name, std::move (arguments));
            if (reply)
                reply.send ({});
        }
    };

    // The flag changes only whether ping: has a reply. Giving the two ends different flags makes
    // them disagree about that one message.
    VantorInterface testInterface (bool pingHasReply = true)
    {
        VantorInterface i ("Test");
        i.addMessage ({ "scale:reply:", { Arg::of (K::float64) }, true, {} });
        i.addMessage ({ "note:", { Arg::of (K::float64) }, false, {} });
        i.addMessage ({ "blob:", { Arg::of (K::bytes) }, false, {} });
        i.addMessage ({ "ping:", {}, pingHasReply, {} });
        return i;
    }

    // Returns two connected ends and owns neither: each must go to a connection or a raw peer, or
    // be closed by the test.
    std::pair<int, int> socketPair()
    {
        int fds[2] = { -1, -1 };
        EXPECT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        return { fds[0], fds[1] };
    }

    /** Two connections over a socket pair: `requester` sends, `exporter` exports a recording object. */
    struct Pair
    {
        std::shared_ptr<RecordingObject> object = std::make_shared<RecordingObject>();
        std::shared_ptr<VantorConnection> requester, exporter;

        // The argument changes only what the requester believes about the other end; the exporter
        // always uses the full interface. Passing nullopt leaves the requester without a remote
        // interface.
        explicit Pair (std::optional<VantorInterface> requesterRemote = testInterface())
        {
            auto [a, b] = socketPair();
            requester = VantorConnection::adoptSocket (a);
            exporter = VantorConnection::adoptSocket (b);
            exporter->setExportedInterface (testInterface());
            exporter->setExportedObject (object);
            if (requesterRemote)
                requester->setRemoteObjectInterface (*requesterRemote);
            // Resumed last, so that interfaces and object are in place before the first message
            // can arrive.
            requester->resume();
            exporter->resume();
        }

        ~Pair()
        {
            requester->invalidate();
            exporter->invalidate();
        }
    };

    /** Collects the outcome of requests. */
    struct Outcomes
    {
        // Guards both results, since the handlers run on a connection's thread while the test
        // thread polls. The handlers point back to this object, so it has to outlive the requests
        // that use them.
        std::mutex lock;
        std::vector<VantorConnectionError> errors;
        int replies = 0;

        VantorConnection::ReplyHandler onReply() { return [this] (VantorValueList) { std::lock_guard<std::mutex> l (lock); ++replies; }; }
        VantorConnection::ErrorHandler onError() { return [this] (const VantorConnectionError& e) { std::lock_guard<std::mutex> l (lock); errors.push_back (e); }; }
        // Adds both kinds of outcome, so a test can wait for a request to settle and only then
        // check which way it went.
        std::size_t count() { std::lock_guard<std::mutex> l (lock); return errors.size() + static_cast<std::size_t> (replies); }
    };
}

// 0.5f makes a float32 where the interface declares float64. The request gets the refusal back as
// an error, while the one-way message has no reply to carry one, so its refusal shows only in the
// log.
TEST (Connection, ArgumentsOfTheWrongKindAreRefusedBeforeTheObjectSeesThem)
{
    Pair p;
    LogLines log;
    Outcomes outcomes;

    // A receiver that would take anything: only the interface check stands between.
    p.requester->sendRequest ("scale:reply:", { 0.5f }, outcomes.onReply(), outcomes.onError());
    p.requester->sendOneWay ("note:", { 0.5f }, outcomes.onError());
    ASSERT_TRUE (waitWithoutDispatching ([&] { return outcomes.count() == 1; }));
    ASSERT_TRUE (log.waitFor ("Dropped message note: - argument 0 is float32, expected float64"));

    {
        std::lock_guard<std::mutex> l (outcomes.lock);
        ASSERT_EQ (outcomes.errors.size(), 1u);
        EXPECT_EQ (outcomes.errors[0].code, Code::refused);
        EXPECT_NE (outcomes.errors[0].description.find ("argument 0 is float32, expected float64"), std::string::npos) << outcomes.errors[0].description;
    }
    // Means something only after both waits above: by then the request and the one-way message
    // have each been dealt with.
    EXPECT_EQ (p.object->callCount(), 0u);

    // The same request with a double goes through, which shows that the kind caused the refusal
    // and that the connection survived it. The outcomes add up, so the count to wait for is now 2.
    p.requester->sendRequest ("scale:reply:", { 0.5 }, outcomes.onReply(), outcomes.onError());
    ASSERT_TRUE (waitWithoutDispatching ([&] { return outcomes.count() == 2; }));
    EXPECT_EQ (outcomes.replies, 1);
    EXPECT_EQ (p.object->callCount(), 1u);
}

// The exporter knows ping: as a request and answers it, but the requester's view has no reply for
// it. The refusal therefore happens on the requester's side, after the object was called.
TEST (Connection, AReplyIsRefusedWhenTheRemoteInterfaceHasNoReplyForItsRequest)
{
    VantorInterface withoutPing ("Test");
    withoutPing.addMessage ({ "scale:reply:", { Arg::of (K::float64) }, true, {} });

    struct Case { const char* what; VantorInterface remote; };
    const Case cases[] {
        { "request name missing from the remote interface", withoutPing },
        { "request name that is one-way in the remote interface", testInterface (false) },
    };

    for (const auto& c : cases)
    {
        Pair p (c.remote);
        LogLines log;
        Outcomes outcomes;
        p.requester->sendRequest ("ping:", {}, outcomes.onReply(), outcomes.onError());
        ASSERT_TRUE (waitWithoutDispatching ([&] { return outcomes.count() == 1; })) << c.what;

        std::lock_guard<std::mutex> l (outcomes.lock);
        EXPECT_EQ (outcomes.replies, 0) << c.what;
        ASSERT_EQ (outcomes.errors.size(), 1u) << c.what;
        EXPECT_EQ (outcomes.errors[0].code, Code::replyRefused) << c.what;
        EXPECT_NE (outcomes.errors[0].description.find ("no reply for ping:"), std::string::npos) << c.what << ": " << outcomes.errors[0].description;
        EXPECT_EQ (p.object->callCount(), 1u) << c.what;   // the peer did answer
    }
}

// A raw peer stands in for the exporter, because a real connection would not send these replies.
// Each bad reply must fail its own request and leave the connection usable.
TEST (Connection, AReplyThatCannotBeTakenFailsItsRequestAtOnce)
{
    struct Case
    {
        const char* what;
        // A function and not a fixed string, because the reply must carry the id of the request,
        // known only once the peer has read it.
        std::function<std::string (std::uint64_t id)> replyBody;
        Code expected;
        const char* inError;
    };
    // The first body is spelled out byte by byte, with explicit lengths so that its final zero
    // byte is kept. The second holds 4096 bytes against the limit of 1024 set below, and the third
    // gives 99 as its failure kind.
    const Case cases[] {
        { "reply holding an extension type",
          [] (std::uint64_t id) { return std::string ("\x93\x01", 2) + static_cast<char> (id) + std::string ("\x91\xd4\x01\x00", 4); },
          Code::replyRefused, "extension type" },
        { "reply over the frame limit",
          [] (std::uint64_t id) { return packed (VantorValue::Array { 1, static_cast<std::int64_t> (id), VantorValue::Array { VantorValue::Bytes (4096, 0) } }); },
          Code::replyTooLarge, "over the limit of 1024" },
        { "failure of an unknown kind",
          [] (std::uint64_t id) { return packed (VantorValue::Array { 3, static_cast<std::int64_t> (id), "no", 99 }); },
          Code::replyRefused, "unknown failure kind" },
    };

    for (const auto& c : cases)
    {
        auto [a, b] = socketPair();
        VantorConnectionOptions options;
        options.maxFrameBytes = 1024;
        auto requester = VantorConnection::adoptSocket (a, options);
        requester->setRemoteObjectInterface (testInterface());
        requester->resume();
        RawPeer peer (b);
        Outcomes outcomes;

        requester->sendRequest ("ping:", {}, outcomes.onReply(), outcomes.onError());
        auto request = peer.readMessage();
        ASSERT_TRUE (request.has_value()) << c.what;
        // The first case writes the id as a single byte, which in MessagePack holds a positive
        // integer only up to 0x7f.
        ASSERT_LT (request->id, 0x80u);
        peer.writeFrame (c.replyBody (request->id));

        ASSERT_TRUE (waitWithoutDispatching ([&] { return outcomes.count() == 1; })) << c.what;
        {
            std::lock_guard<std::mutex> l (outcomes.lock);
            ASSERT_EQ (outcomes.errors.size(), 1u) << c.what;
            EXPECT_EQ (outcomes.errors[0].code, c.expected) << c.what;
            // The description has to name the request as well as the cause, so that a failure can
            // be traced to its message.
            EXPECT_NE (outcomes.errors[0].description.find ("ping:"), std::string::npos) << c.what << ": " << outcomes.errors[0].description;
            EXPECT_NE (outcomes.errors[0].description.find (c.inError), std::string::npos) << c.what << ": " << outcomes.errors[0].description;
        }
        // Even the oversized frame costs only the request it answers, not the connection.
        EXPECT_TRUE (requester->isValid()) << c.what;
        requester->invalidate();
    }
}

// Whichever of the two calls gets in first, the invalidation handler must have run by the time
// invalidate returns. The outcome depends on thread timing, hence the many rounds.
TEST (Connection, InvalidateRacingResumeAlwaysWaitsForTheEnd)
{
    for (int i = 0; i < 300; ++i)
    {
        auto [a, b] = socketPair();
        auto connection = VantorConnection::adoptSocket (a);
        // Shared with the handler, so that a handler running late still writes to live memory
        // after the round is over.
        auto ended = std::make_shared<std::atomic<bool>> (false);
        connection->setInvalidationHandler ([ended] { ended->store (true); });

        std::thread resumer ([connection] { connection->resume(); });
        connection->invalidate();
        // Must not be an ASSERT: returning here would destroy a thread that is not joined, which
        // terminates the process.
        EXPECT_TRUE (ended->load()) << "invalidate returned before the connection had ended, round " << i;
        resumer.join();
        ::close (b);
        // One failed round is enough; going on could repeat the same failure hundreds of times.
        if (! ended->load())
            break;
    }
}

// Sends from a second thread to a peer that never reads. The sends must all return, and the
// connection must then end by itself and fail the request still waiting.
TEST (Connection, SendingNeverWaitsForAPeerThatDoesNotReadAndSuchAPeerIsDropped)
{
    struct Case
    {
        const char* what;
        std::size_t maxQueuedBytes;
        std::chrono::milliseconds stalledPeerTimeout;
        const char* inLog;
    };
    // Each case puts one bound out of reach so that only the other can act. The test sends 64
    // messages of 64 KiB, 4 MiB in all: far below 256 MiB, so the first case ends by its 300 ms
    // time-out, but well over 1 MiB, so the second overflows long before its 60 seconds.
    const Case cases[] {
        { "peer stops reading for long", 256u << 20, std::chrono::milliseconds (300), "The peer stopped reading" },
        { "queue over its bound", 1u << 20, std::chrono::milliseconds (60000), "The peer is not reading" },
    };

    for (const auto& c : cases)
    {
        auto [a, b] = socketPair();
        VantorConnectionOptions options;
        options.maxFrameBytes = 128u << 10;   // a whole frame always fits the queue, whatever its bound
        options.maxQueuedBytes = c.maxQueuedBytes;
        options.stalledPeerTimeout = c.stalledPeerTimeout;
        auto sender = VantorConnection::adoptSocket (a, options);
        sender->setRemoteObjectInterface (testInterface());
        std::atomic<bool> ended { false };
        sender->setInvalidationHandler ([&] { ended = true; });
        sender->resume();
        // Kept open during the sends, so that the end comes from the sender's own bounds and not
        // from a closed socket. The pointer allows closing it early below.
        auto peer = std::make_unique<RawPeer> (b);   // never reads
        LogLines log;
        Outcomes pendingRequest;
        // Sent before the flood, so it is still unanswered when the connection is dropped.
        sender->sendRequest ("ping:", {}, pendingRequest.onReply(), pendingRequest.onError());

        // Far more than the socket holds (a few hundred KiB), as from an engine's main thread.
        std::atomic<bool> sendsReturned { false };
        std::atomic<int> lostErrors { 0 };
        // On its own thread, so that a blocked send shows up as a wait that runs out instead of
        // hanging the whole test.
        std::thread mainThread ([&]
        {
            for (int i = 0; i < 64; ++i)
                sender->sendOneWay ("blob:", { VantorValue::Bytes (64u << 10, 7) }, [&] (const VantorConnectionError& e)
                {
                    // The message that overflowed the queue, then the ones after the end.
                    EXPECT_TRUE (e.code == Code::connectionLost || e.code == Code::notConnected) << e.description;
                    if (e.code == Code::connectionLost)
                        ++lostErrors;
                });
            sendsReturned = true;
        });
        const bool returned = waitWithoutDispatching ([&] { return sendsReturned.load(); }, 10000);
        // Only recorded, not asserted, because the thread uses locals of this function and must be
        // joined before they go.
        EXPECT_TRUE (returned) << c.what << ": sending blocked";
        if (! returned)
            peer.reset();   // unblocks a sender stuck in the socket
        mainThread.join();

        // The logged text tells which of the two bounds dropped the peer.
        EXPECT_TRUE (log.waitFor (c.inLog)) << c.what;
        // True only for the 1 MiB case. Exactly one message, the one that overflows the queue,
        // reports connectionLost; those sent afterwards report notConnected.
        if (c.maxQueuedBytes < (64u << 20))
        {
            EXPECT_EQ (lostErrors.load(), 1) << c.what;
        }
        EXPECT_TRUE (waitWithoutDispatching ([&] { return ended.load(); })) << c.what;
        EXPECT_FALSE (sender->isValid()) << c.what;
        // The waiting request must settle too, and exactly once: with an error, as the peer never
        // answered.
        ASSERT_TRUE (waitWithoutDispatching ([&] { return pendingRequest.count() == 1; })) << c.what;
        std::lock_guard<std::mutex> l (pendingRequest.lock);
        ASSERT_EQ (pendingRequest.errors.size(), 1u) << c.what;
        EXPECT_EQ (pendingRequest.errors[0].code, Code::connectionLost) << c.what;
    }
}

namespace
{
    long voluntarySwitches (pid_t thread)
    {
        std::ifstream in ("/proc/self/task/" + std::to_string (thread) + "/status");
        std::string line;
        while (std::getline (in, line))
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                return std::stol (line.substr (line.find (':') + 1));
        return -1;
    }
}

// A thread asleep in recv is woken whenever the peer takes in data this side sent (the kernel
// tells every sleeper on the socket that there is room to write): a stream of one-way messages
// woke the sender's own reader once per message, and the receiver paid for each of those
// wake-ups.
TEST (Connection, ASendersReaderSleepsWhileThePeerTakesInItsMessages)
{
    struct Restore { ~Restore() { VantorConnection::setThreadStarterForTesting (nullptr); } } restore;
    std::mutex lock;
    // In the order the threads are started (the requester resumes first, so its reader is the
    // first), not the order in which they begin to run.
    std::vector<pid_t> started;
    VantorConnection::setThreadStarterForTesting ([&] (std::function<void()> body)
    {
        const std::lock_guard l (lock);
        const auto slot = started.size();
        started.push_back (0);
        return std::thread ([&, slot, body = std::move (body)]
        {
            {
                const std::lock_guard l2 (lock);
                started[slot] = (pid_t) ::gettid();
            }
            body();
        });
    });

    Pair pair;
    ASSERT_TRUE (waitWithoutDispatching ([&] { const std::lock_guard l (lock); return ! started.empty() && started.front() != 0; }, 10000));
    const auto senderReader = [&] { const std::lock_guard l (lock); return started.front(); }();

    constexpr int messages = 100;
    const auto before = voluntarySwitches (senderReader);
    for (int i = 0; i < messages; ++i)
    {
        // One at a time, each taken in before the next goes.
        pair.requester->sendOneWay ("note:", { VantorValue (double (i)) }, nullptr);
        ASSERT_TRUE (pair.object->waitForCalls ([&] (const auto& calls) { return (int) calls.size() > i; }, 10000));
    }
    const auto woken = voluntarySwitches (senderReader) - before;
    ASSERT_GE (before, 0);
    EXPECT_LT (woken, messages / 10) << "the sender's reader was woken " << woken << " times while it had nothing to read";
}
