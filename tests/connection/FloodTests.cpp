// A connection under a peer that floods, stalls mid-frame or sits idle, a thread that cannot
// be started, and the main-thread queue that takes connections in turn.

#include "ConnectionTestSupport.h"
#include "VantorExtensionEnd.h"
#include "VantorTurnQueue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <system_error>

using namespace vantor::test;

namespace
{
    /** Holds every setMuted: and setMidiInputDevices: reply for the test to answer, as the
        extension's main thread would later; records the most that ever waited at once. */
    struct QueueingEngine : RecordingEngine
    {
        // Guards the three fields below: requests are delivered on one thread while the test
        // answers and reads from others.
        std::mutex lock;
        std::deque<Reply> held;
        std::size_t answered = 0, mostWaiting = 0;

        // Measures the backlog right after each push, so a short-lived peak is caught too. A test
        // that sampled held from outside could miss it.
        void hold (Reply r)
        {
            std::lock_guard<std::mutex> l (lock);
            held.push_back (std::move (r));
            mostWaiting = std::max (mostWaiting, held.size());
        }

        // The call is recorded before its reply is held, so callCount() can reach a number a
        // moment before held does. Code that waits for a call and then answers has to repeat
        // answerAll() until the replies turn up.
        void setMuted (bool m, Reply r) override { record ("setMuted:reply:", { m }); hold (std::move (r)); }
        void setMidiInputDevices (std::vector<std::string> n, Reply r) override
        {
            record ("setMidiInputDevices:reply:", { VantorValue::fromStrings (n) });
            hold (std::move (r));
        }

        /** Answers what waits now; how many. */
        std::size_t answerAll()
        {
            // The waiting replies are swapped out under the lock and invoked after it is released.
            // A reply can make room for the next request, and that request enters hold(), which
            // needs the same mutex.
            std::deque<Reply> now;
            {
                std::lock_guard<std::mutex> l (lock);
                now.swap (held);
                answered += now.size();
            }
            for (auto& r : now)
                r();
            return now.size();
        }

        std::size_t most()
        {
            std::lock_guard<std::mutex> l (lock);
            return mostWaiting;
        }
    };

    // Builds a request for a RawPeer to write. The test picks the id itself, so it can match each
    // reply to its request by number.
    VantorWireMessage request (std::uint64_t id, const char* name, VantorValueList arguments)
    {
        VantorWireMessage m;
        m.type = VantorWireMessage::Type::request;
        m.id = id;
        m.name = name;
        m.arguments = std::move (arguments);
        return m;
    }

    // The starter is set through a static function and so outlasts the test that set it. Resetting
    // it in a destructor also covers an ASSERT that returns early; otherwise later tests would
    // start their threads through a dead lambda.
    struct ThreadStarterGuard
    {
        ~ThreadStarterGuard() { VantorConnection::setThreadStarterForTesting (nullptr); }
    };
}

TEST (Flood, AConnectionStopsReadingWhileItsRequestsWaitAndResumesAsTheyDrain)
{
    struct Case
    {
        const char* what;
        std::size_t maxRequests, maxBytes;
        std::string payload;      // one MIDI device name per request
        // The request that crosses a bound is still delivered, and reading stops after it. With
        // 400-byte names and a bound of 1000, two requests hold a little over 800 bytes and the
        // third goes past 1200, so three wait.
        std::size_t expectedMost; // waiting requests at most
    };

    const std::string big (400, 'm');
    for (const auto& c : { Case { "count bound", 8, 8u << 20, "x", 8 },
                           Case { "bytes bound", 1000, 1000, big, 3 } })   // 2 requests are under 1000 bytes, the third passes it
    {
        SCOPED_TRACE (c.what);
        auto engine = std::make_shared<QueueingEngine>();
        VantorConnectionOptions options;
        // Each case sets one limit within reach and the other far beyond it. Eight one-letter
        // names come nowhere near 8 MiB, and three long ones nowhere near 1000 requests, so the
        // case shows which limit stopped the reading.
        options.maxWaitingRequests = c.maxRequests;
        options.maxWaitingRequestBytes = c.maxBytes;
        ExtensionEnd extension (engine, options);

        constexpr std::size_t total = 300;
        RawPeer flooder (extension.socketPath());
        // Writes from a thread of its own because the extension stops reading long before 300
        // requests are in. Once the socket's buffers are full a write could block, and the test
        // thread is still needed to start the draining.
        std::thread writer ([&]
        {
            for (std::uint64_t i = 1; i <= total; ++i)
                flooder.writeMessage (request (i, "setMidiInputDevices:reply:", { VantorValue::fromStrings ({ c.payload }) }));
        });

        // Held back: the delivery thread has stopped at the bound, and stays there while nothing drains.
        ASSERT_TRUE (waitWithoutDispatching ([&] { return engine->callCount() == c.expectedMost; }));
        // connection (0) may be asked for once the connection is counted. It is the flooder's, as
        // no other peer has connected yet.
        ASSERT_TRUE (waitWithoutDispatching ([&] { return extension.connectionCount() == 1; }));
        // Requests handed to the engine but not yet answered count as waiting, so the connection's
        // figure equals the number of replies held.
        EXPECT_EQ (extension.connection (0)->getWaitingRequests(), c.expectedMost);

        // Another peer on the same end is not held back by it.
        auto other = VantorHostClient::connect (extension.socketPath(), nullptr);
        ASSERT_NE (other.client, nullptr) << other.error;
        // QueueingEngine does not hold this message back, so the blocking call returns unless the
        // flooder's backlog also stalls other connections.
        EXPECT_TRUE (other.client->selectInputPair (1).ok());
        EXPECT_EQ (engine->callCount(), c.expectedMost + 1) << "the flooder got no further meanwhile";

        // Draining lets it go on; every request is answered, in order.
        std::thread reader ([&]
        {
            for (std::uint64_t i = 1; i <= total; ++i)
            {
                auto m = flooder.readMessage();
                ASSERT_TRUE (m.has_value()) << "reply " << i;
                EXPECT_EQ (m->id, i);
            }
        });
        // One round can answer no more than the bound lets wait. With a bound of 8, the 300
        // requests need at least 38 rounds, as each round makes room for the next few. answered is
        // read after answerAll() has returned, so the replies it counts have been invoked.
        EXPECT_TRUE (waitWithoutDispatching ([&] { engine->answerAll(); std::lock_guard<std::mutex> l (engine->lock); return engine->answered == total; }));
        reader.join();
        writer.join();
        // The peak covers the draining as well: reading resumed many times and still did not
        // overshoot the bound.
        EXPECT_EQ (engine->most(), c.expectedMost);
        EXPECT_EQ (extension.connection (0)->getWaitingRequests(), 0u);
    }
}

TEST (Flood, RepliesThePeerDoesNotReadCountAsWaiting)
{
    auto engine = std::make_shared<RecordingEngine>();   // answers at once
    VantorConnectionOptions options;
    // The engine answers at once, so no request waits for it. The count can reach 16 only through
    // replies that are finished but not yet sent.
    options.maxWaitingRequests = 16;
    ExtensionEnd extension (engine, options);

    // Replies larger than the socket takes: from the first on they wait to be sent.
    engine->setState (VantorValue::Bytes (256u << 10, 7));
    RawPeer flooder (extension.socketPath());
    // The requests are tiny but their replies are 256 KiB each. Nothing reads those replies until
    // the loop further down, so the extension gets stuck on its sending side.
    std::thread writer ([&]
    {
        for (std::uint64_t i = 1; i <= 60; ++i)
            flooder.writeMessage (request (i, "capturePluginStateWithReply:", {}));
    });

    // The connection count is tested first so that connection (0) is not asked for before it
    // exists.
    ASSERT_TRUE (waitWithoutDispatching ([&] { return extension.connectionCount() == 1 && extension.connection (0)->getWaitingRequests() == 16; }));
    const auto delivered = engine->callCount();
    // Replies the socket has already taken no longer wait, so the engine may have seen a few more
    // calls than the bound. Eight is the allowance for them, which at 256 KiB each is 2 MiB of
    // socket buffer.
    EXPECT_LE (delivered, 16u + 8u) << "no more than the bound waits beyond what the socket took";

    // Reading drains it all.
    std::size_t got = 0;
    // Each reply read frees room in the socket, which lets a waiting reply go out and a further
    // request come in. The test thread can read here because the writer has its own.
    while (got < 60)
    {
        auto m = flooder.readMessage();
        ASSERT_TRUE (m.has_value()) << "reply " << got + 1;
        ++got;
    }
    writer.join();
    // Requests held up by the bound were delayed, not dropped: all 60 reached the engine.
    EXPECT_EQ (engine->callCount(), 60u);
}

TEST (Flood, AFrameThatNeverCompletesEndsItsConnectionButAnIdlePeerKeepsItsOwn)
{
    auto engine = std::make_shared<RecordingEngine>();
    VantorConnectionOptions options;
    // Short enough to run out three times in one test, yet ample for a frame that arrives whole.
    options.incompleteFrameTimeout = std::chrono::milliseconds (300);
    ExtensionEnd extension (engine, options);
    LogLines log;

    // Connects before the stalling peers and stays silent through all of them, about 900 ms in
    // total. If the time-out also counted silence between frames, this connection would be gone by
    // the end.
    RawPeer idle (extension.socketPath());
    ASSERT_TRUE (waitWithoutDispatching ([&] { return extension.connectionCount() == 1; }));

    // Packed by hand instead of sent with writeMessage, because the cases below need to cut the
    // bytes in the middle of a frame.
    const auto body = packed (VantorValue (VantorValue::Array { 0, 1, "setMuted:reply:", VantorValue::Array { true } }));
    struct Case
    {
        const char* what;
        std::string bytes;
    };
    // The cuts fall inside a first header, inside a body, and inside a second header after a
    // complete frame. The last one shows that finishing one frame does not exempt the next from
    // the time-out.
    for (const auto& c : { Case { "half a header", header (static_cast<std::uint32_t> (body.size())).substr (0, 2) },
                           Case { "a header and half its body", header (static_cast<std::uint32_t> (body.size())) + body.substr (0, body.size() / 2) },
                           Case { "a whole request, then half a header", header (static_cast<std::uint32_t> (body.size())) + body + header (9).substr (0, 3) } })
    {
        SCOPED_TRACE (c.what);
        RawPeer stuck (extension.socketPath());
        stuck.write (c.bytes);
        EXPECT_TRUE (stuck.waitForClose()) << "the connection was not ended";
    }
    // Checked without waiting, so it relies on the line being logged before the peer can see its
    // connection close.
    EXPECT_TRUE (log.contains ("left a frame incomplete for 300 ms"));
    // The first two cases never complete a frame and must not reach the engine. The third delivers
    // its one whole request and is ended afterwards.
    EXPECT_EQ (engine->callCount(), 1u) << "the whole request before the half header was delivered";

    // Idle longer than any of those time-outs, the first peer still has its connection.
    idle.writeMessage (request (5, "setMuted:reply:", { false }));
    // A reply with the id just sent shows that the connection still works in both directions, not
    // merely that it is still open.
    auto reply = idle.readMessage();
    ASSERT_TRUE (reply.has_value());
    EXPECT_EQ (reply->type, VantorWireMessage::Type::reply);
    EXPECT_EQ (reply->id, 5u);
}

TEST (Flood, AThreadThatCannotStartRefusesThatConnectionOnlyAndTheNextOneWorks)
{
    ThreadStarterGuard restore;
    auto engine = std::make_shared<RecordingEngine>();
    ExtensionEnd extension (engine);
    LogLines log;

    // Counts the failures still to come. fetch_sub returns the value before the subtraction: the
    // first start sees 1 and throws, later ones see 0, -1 and so on and get a real thread.
    std::atomic<int> failures { 1 };
    VantorConnection::setThreadStarterForTesting ([&] (std::function<void()> body)
    {
        if (failures.fetch_sub (1) > 0)
            throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again), "injected");
        return std::thread (std::move (body));
    });

    RawPeer refused (extension.socketPath());   // a raw peer starts no thread of its own
    // The refused peer sees its socket closed rather than being left connected to an end that will
    // not read.
    EXPECT_TRUE (refused.waitForClose());
    EXPECT_TRUE (log.waitFor ("Cannot start a connection's delivery thread"));
    // The refused connection is still listed by the extension end, but as an invalid one.
    EXPECT_FALSE (extension.connection (0)->isValid());

    auto next = VantorHostClient::connect (extension.socketPath(), nullptr);
    ASSERT_NE (next.client, nullptr) << next.error;
    // A blocking call needs working threads at both ends, so its success shows that the failed
    // start left nothing broken behind it.
    EXPECT_TRUE (next.client->setMuted (true).ok());
    EXPECT_EQ (engine->callCount(), 1u);
}

//==============================================================================
TEST (TurnQueue, ALaneWithABacklogDelaysAnotherByAtMostOneUnitAndEachLaneKeepsItsOrder)
{
    std::atomic<int> wakes { 0 };
    // The wake callback only counts here; the test runs the units itself with runOne().
    VantorTurnQueue queue ([&] { ++wakes; });
    auto flood = queue.addLane();
    auto calm = queue.addLane();
    auto third = queue.addLane();
    std::vector<std::string> ran;

    for (int i = 0; i < 100; ++i)
        flood->post ([&ran, i] { ran.push_back ("f" + std::to_string (i)); });
    // A hundred posts gave one wake, so a wake means that there is work, not how much. Whoever
    // runs the queue must not take the number of wakes for the number of posts.
    EXPECT_EQ (wakes.load(), 1) << "one wake while work waits";

    struct Case
    {
        int floodUnitsFirst;   // run before the calm lane posts
        bool thirdFloods;
    };
    // Numbers the calm units across all the cases, since the queue and the list of what ran carry
    // over from one case to the next.
    std::size_t calmPosted = 0;
    // The two cases without the third lane have to come first. It gets 20 units in each later case
    // and still has most of them waiting when that case ends, so a limit of one could not be
    // expected after it.
    for (const auto& c : { Case { 0, false }, Case { 7, false }, Case { 3, true }, Case { 1, true } })
    {
        for (int i = 0; i < c.floodUnitsFirst; ++i)
            ASSERT_TRUE (queue.runOne());
        if (c.thirdFloods)
            for (int i = 0; i < 20; ++i)
                third->post ([&ran] { ran.push_back ("t"); });

        // calmPosted is captured by value, so the unit keeps its own number although the counter
        // goes up on the next line.
        calm->post ([&ran, calmPosted] { ran.push_back ("c" + std::to_string (calmPosted)); });
        ++calmPosted;
        // Stops as soon as the calm unit has been taken. The flooding lanes keep their backlog for
        // the next case.
        while (calm->waiting() > 0)
            ASSERT_TRUE (queue.runOne());
        // The limit is the number of other lanes with work, one unit from each: the flood lane
        // alone gives 1, the flood and third lanes together give 2.
        EXPECT_LE (calm->mostOtherUnitsAhead(), c.thirdFloods ? 2u : 1u);
    }
    while (queue.runOne()) {}

    // Every flood unit ran, in its own order.
    int nextFlood = 0, nextCalm = 0;
    // Order is promised within a lane, not between lanes, so each letter is followed with its own
    // counter. The "t" units carry no number and are passed over.
    for (const auto& r : ran)
    {
        if (r[0] == 'f')
            EXPECT_EQ (r, "f" + std::to_string (nextFlood++));
        else if (r[0] == 'c')
            EXPECT_EQ (r, "c" + std::to_string (nextCalm++));
    }
    EXPECT_EQ (nextFlood, 100);
    EXPECT_EQ (nextCalm, 4);
    EXPECT_EQ (flood->unitsRun(), 100u);
    // An empty queue answers false instead of waiting, which is also what ends the draining loop
    // above.
    EXPECT_FALSE (queue.runOne());
}

TEST (TurnQueue, ALanesNextUnitWaitsForItsRunningOneAndClosingDropsWhatWaits)
{
    // Stays empty in this test, so a wake does nothing and the units run just where runOne() is
    // called.
    std::function<void()> wake;
    VantorTurnQueue queue ([&] { if (wake) wake(); });
    auto lane = queue.addLane();
    auto other = queue.addLane();
    std::vector<int> ran;

    // A unit that runs the queue again (a nested loop) must not start its own lane's next unit.
    lane->post ([&]
    {
        ran.push_back (1);
        // While this unit runs, its lane is busy: the inner loop may run the other lane's unit,
        // which adds 10, but not the unit that adds 3. runOne() then answers false although that
        // unit still waits, the loop ends, and 2 is added before 3.
        while (queue.runOne()) {}
        ran.push_back (2);
    });
    lane->post ([&] { ran.push_back (3); });
    other->post ([&] { ran.push_back (10); });
    while (queue.runOne()) {}
    EXPECT_EQ (ran, (std::vector<int> { 1, 10, 2, 3 }));

    // The use count tells how many closures are still alive: the local pointer, five units in one
    // lane and one in the other make 7.
    auto token = std::make_shared<int> (0);
    for (int i = 0; i < 5; ++i)
        lane->post ([token] {});
    other->post ([token] {});
    EXPECT_EQ (token.use_count(), 7);
    // close() returns how many waiting units it dropped: five and one. The earlier units have all
    // run by now and do not count.
    EXPECT_EQ (queue.close(), 6u);
    EXPECT_EQ (token.use_count(), 1) << "dropped units are destroyed";
    // After close() a post is refused with false and its closure is destroyed at once, so a caller
    // cannot leave captured state behind in a closed queue.
    EXPECT_FALSE (lane->post ([token] {}));
    EXPECT_EQ (token.use_count(), 1);
    EXPECT_FALSE (queue.runOne());
}

TEST (TurnQueue, UnderThreadsAFloodingLaneStaysWithinOneUnitOfAnotherLanesTurn)
{
    // The running thread, as the main thread runs it: one runOne per wake.
    std::mutex wakeLock;
    std::condition_variable woken;
    int wakes = 0;
    // Called on whichever thread posts, so the count is kept under wakeLock. Counting instead of
    // setting a flag keeps a wake that arrives while the runner is busy.
    VantorTurnQueue queue ([&] { std::lock_guard<std::mutex> l (wakeLock); ++wakes; woken.notify_one(); });
    std::atomic<bool> stop { false };
    std::thread runner ([&]
    {
        while (! stop)
        {
            {
                std::unique_lock<std::mutex> l (wakeLock);
                // The end of the test sets stop without notifying, so the wait needs its 10 ms
                // limit for the runner to notice it.
                woken.wait_for (l, std::chrono::milliseconds (10), [&] { return wakes > 0 || stop.load(); });
                // Without a wake, the wait ended by time-out or by stop. The loop condition then
                // decides whether to go on.
                if (wakes == 0)
                    continue;
                --wakes;
            }
            // Runs with wakeLock released. The calm unit posts again from inside runOne(), and a
            // post may call the wake callback, which takes that mutex; holding it here would
            // deadlock.
            queue.runOne();
        }
    });

    auto flood = queue.addLane();
    auto calm = queue.addLane();
    std::thread flooder ([&]
    {
        // Keeps a steady backlog of about 64 units without letting it grow for as long as the test
        // runs.
        while (! stop)
            if (flood->waiting() < 64)
                flood->post ([] {});
            else
                std::this_thread::yield();
    });

    // The calm lane posts its next unit from the end of the previous one, as a client does
    // when a reply arrives.
    std::atomic<int> done { 0 };
    // The function refers to itself by reference while each post gets a copy of it. It posts 1999
    // more times, and the run that brings done to 2000 posts nothing, so the chain ends by itself.
    std::function<void()> next = [&]
    {
        if (++done < 2000)
            calm->post (next);
    };
    calm->post (next);
    EXPECT_TRUE (waitWithoutDispatching ([&] { return done.load() >= 2000; }, 60000));
    // Both loops check stop, so it is set before either join. The threads are joined while the
    // queue, the lanes and next still exist, all of which they use.
    stop = true;
    flooder.join();
    runner.join();
    // Holds although the calm lane has no backlog of its own: each time it posts afresh, one flood
    // unit at most may go before it.
    EXPECT_LE (calm->mostOtherUnitsAhead(), 1u);
    EXPECT_GT (flood->unitsRun(), 0u);
}
