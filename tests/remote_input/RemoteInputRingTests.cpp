// The ring's behaviour as a table: each case runs a few operations on a fresh ring and
// checks what the last read returned, what is left waiting and the sample rate.
#include "VantorRemoteInputRing.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{
    // One step of a case. The enumerators share their names with the helper functions below, so
    // code outside the struct writes Op::push and so on to reach them.
    struct Op
    {
        enum Kind { push, pushLeftOnly, pushNullArray, read, clear } kind;
        int count = 0;
        double rate = 0.0;
    };

    // The default rate of 0 is for cases that are not about the rate: a push with a rate of 0 or
    // less leaves the ring's rate as it was.
    Op push (int n, double rate = 0.0)      { return { Op::push, n, rate }; }
    Op pushLeftOnly (int n)                 { return { Op::pushLeftOnly, n, 0.0 }; }
    Op pushNullArray (int n, double rate)   { return { Op::pushNullArray, n, rate }; }
    Op read (int n)                         { return { Op::read, n, 0.0 }; }
    Op clear()                              { return { Op::clear, 0, 0.0 }; }

    struct Case
    {
        std::string name;
        int capacity;
        std::vector<Op> ops;
        // The last read: `values` consecutive samples starting at pushed sample `first`
        // (samples are numbered from 1 in push order), then `zeros` zeros.
        int first;
        // With 0 here, `first` is not looked at. A case without any read has 0 for all three
        // numbers and none of them is checked.
        int values;
        int zeros;
        bool rightSilent;
        long long waitingAfter;
        double rate; // getSampleRate (44100.0) at the end
    };

    // Pushed sample i (from 1) is i on the left and -i on the right.
    struct Harness
    {
        explicit Harness (int capacity) : ring (capacity) {}

        // Only a read replaces lastLeft and lastRight, so after the last operation they hold the
        // latest read, or nothing if the case had none.
        void run (const Op& op)
        {
            switch (op.kind)
            {
                case Op::push:
                case Op::pushLeftOnly:
                {
                    std::vector<float> l, r;

                    for (int i = 0; i < op.count; ++i)
                    {
                        // Runs on across pushes, whatever the ring drops or clears, so a value
                        // names the sample's place in push order: after push (50), clear and push
                        // (5) the next read starts at 51. A count of 0 or less numbers nothing
                        // here but still reaches the ring unchanged.
                        ++counter;
                        l.push_back (static_cast<float> (counter));
                        r.push_back (-static_cast<float> (counter));
                    }

                    // The array is valid and only its second entry may be null, unlike
                    // pushNullArray, where the array itself is null.
                    const float* channels[2] = { l.data(), op.kind == Op::push ? r.data() : nullptr };
                    ring.push (channels, op.count, op.rate);
                    break;
                }
                case Op::pushNullArray:
                    ring.push (nullptr, op.count, op.rate);
                    break;
                case Op::read:
                {
                    // Poisoned, so untouched samples show.
                    lastLeft.assign (static_cast<std::size_t> (op.count), 12345.0f);
                    lastRight.assign (static_cast<std::size_t> (op.count), 12345.0f);
                    float* dest[2] = { lastLeft.data(), lastRight.data() };
                    ring.read (dest, op.count);
                    break;
                }
                case Op::clear:
                    ring.clear();
                    break;
            }
        }

        VantorRemoteInputRing ring;
        int counter = 0;
        std::vector<float> lastLeft, lastRight;
    };

    // Where the numbers come from: cutting 5000 waiting samples to 2048 leaves 2953 to 5000, and
    // the 100 pushed next make 2148. In the overflow case 2000 is below that cut, so 2000 + 1500
    // in a ring of 3000 loses just the oldest 500 and starts at 501. In the ring of 8, six samples
    // have passed before five more are pushed, so samples 7 and 8 fill the end of the store and 9
    // to 11 go to its start.
    const std::vector<Case> cases {
        { "A 5000-sample push into an empty ring is kept whole",
          192000, { push (5000) }, 0, 0, 0, false, 5000, 44100.0 },
        { "The next push first cuts the waiting samples to 2048",
          192000, { push (5000), push (100), read (2148) }, 2953, 2148, 0, false, 0, 44100.0 },
        { "A read with fewer samples waiting is padded with zeros",
          192000, { push (300), read (512) }, 1, 300, 212, false, 0, 44100.0 },
        { "A read from an empty ring is silence",
          192000, { read (64) }, 1, 0, 64, false, 0, 44100.0 },
        { "A push without a right channel stores silence there",
          192000, { pushLeftOnly (10), read (10) }, 1, 10, 0, true, 0, 44100.0 },
        { "A push longer than the ring keeps its last capacity samples",
          1000, { push (2500), read (1000) }, 1501, 1000, 0, false, 0, 44100.0 },
        { "A push that overflows drops the oldest to leave the ring exactly full",
          3000, { push (2000), push (1500), read (3000) }, 501, 3000, 0, false, 0, 44100.0 },
        { "Reads and pushes wrap around the end of the store",
          8, { push (6), read (6), push (5), read (7) }, 7, 5, 2, false, 0, 44100.0 },
        { "A partial read leaves the rest waiting",
          192000, { push (100), read (30), read (30) }, 31, 30, 0, false, 40, 44100.0 },
        { "A capacity of 0 gives a one-sample ring",
          0, { push (3), read (2) }, 3, 1, 1, false, 0, 44100.0 },
        { "A negative capacity gives a one-sample ring",
          -5, { push (2), push (4) }, 0, 0, 0, false, 1, 44100.0 },
        { "The sample rate is the fallback until a push brings one",
          192000, { push (1) }, 0, 0, 0, false, 1, 44100.0 },
        { "A positive rate is stored and a later rate of 0 keeps it",
          192000, { push (1, 48000.0), push (1, 0.0), push (1, -5.0) }, 0, 0, 0, false, 3, 48000.0 },
        { "A null channel array changes nothing, not even the rate",
          192000, { pushNullArray (64, 96000.0), read (4) }, 1, 0, 4, false, 0, 44100.0 },
        { "A count of 0 or less changes nothing, not even the rate",
          192000, { push (0, 96000.0), push (-3, 96000.0) }, 0, 0, 0, false, 0, 44100.0 },
        { "Clear drops what waits but keeps the rate",
          192000, { push (50, 22050.0), clear(), read (8) }, 1, 0, 8, false, 0, 22050.0 },
        { "Samples pushed after a clear are read",
          192000, { push (50), clear(), push (5), read (5) }, 51, 5, 0, false, 0, 44100.0 },
    };

    // GoogleTest finds this through the namespace of Case and prints the name for a failing case
    // instead of the bytes of the struct.
    void PrintTo (const Case& c, std::ostream* os) { *os << c.name; }

    class RemoteInputRingCases : public ::testing::TestWithParam<Case> {};
}

TEST_P (RemoteInputRingCases, BehavesAsDescribed)
{
    const auto& c = GetParam();
    Harness h (c.capacity);

    for (const auto& op : c.ops)
        h.run (op);

    // Cases that never read, such as the first one, are judged by the waiting count and the rate
    // alone.
    if (! h.lastLeft.empty())
    {
        // Keeps a row consistent with its last read, whose count must be values + zeros. It is
        // fatal because the loops below index up to that sum.
        ASSERT_EQ (static_cast<int> (h.lastLeft.size()), c.values + c.zeros);

        for (int i = 0; i < c.values; ++i)
        {
            ASSERT_EQ (h.lastLeft[(size_t) i], static_cast<float> (c.first + i)) << "left sample " << i;
            // Exact comparison works because the sample numbers are small integers, which a float
            // holds without rounding.
            ASSERT_EQ (h.lastRight[(size_t) i], c.rightSilent ? 0.0f : -static_cast<float> (c.first + i)) << "right sample " << i;
        }

        for (int i = c.values; i < c.values + c.zeros; ++i)
        {
            ASSERT_EQ (h.lastLeft[(size_t) i], 0.0f) << "left sample " << i;
            ASSERT_EQ (h.lastRight[(size_t) i], 0.0f) << "right sample " << i;
        }
    }

    EXPECT_EQ (h.ring.getNumWaiting(), c.waitingAfter);
    EXPECT_LE (h.ring.getReadPosition(), h.ring.getWritePosition());
    // The argument is the fallback, so 44100.0 comes back while no push has brought a positive
    // rate. Rows that store a rate use a different one to tell the two apart.
    EXPECT_EQ (h.ring.getSampleRate (44100.0), c.rate);
}

INSTANTIATE_TEST_SUITE_P (Table, RemoteInputRingCases, ::testing::ValuesIn (cases),
                          [] (const auto& info)
                          {
                              // GoogleTest takes neither spaces nor punctuation in a test name, so
                              // only letters and digits are kept. The results must stay unique:
                              // two rows whose names differ in punctuation alone would collide.
                              std::string name;
                              for (char ch : info.param.name)
                                  if (std::isalnum (static_cast<unsigned char> (ch)))
                                      name += ch;
                              return name;
                          });

TEST (RemoteInputRing, CapacityIsAtLeastOneSample)
{
    EXPECT_EQ (VantorRemoteInputRing (0).getCapacity(), 1);
    EXPECT_EQ (VantorRemoteInputRing (-7).getCapacity(), 1);
    EXPECT_EQ (VantorRemoteInputRing (192000).getCapacity(), 192000);
}

TEST (RemoteInputRing, ReadingAnEmptyRingLeavesBothPositionsWhereTheyWere)
{
    VantorRemoteInputRing ring (64);
    std::vector<float> l (32, 1.0f), r (32, 1.0f);
    const float* in[2] = { l.data(), r.data() };
    ring.push (in, 10, 0.0);

    float* out[2] = { l.data(), r.data() };
    ring.read (out, 10);
    ASSERT_EQ (ring.getReadPosition(), 10);

    // Asks for 32 samples with none waiting. If the read position moved by the requested count it
    // would reach 42 and pass the write position at 10.
    ring.read (out, 32);
    EXPECT_EQ (ring.getReadPosition(), 10);
    EXPECT_EQ (ring.getWritePosition(), 10);
}

TEST (RemoteInputRing, ANullDestinationOrCountReadsNothing)
{
    VantorRemoteInputRing ring (64);
    std::vector<float> l (10, 1.0f);
    const float* in[2] = { l.data(), l.data() };
    ring.push (in, 10, 0.0);

    // None of the three calls may consume anything: a null array with a good count, then a good
    // array with a count of 0 and of -1. All 10 samples must still wait afterwards.
    ring.read (nullptr, 5);
    float* out[2] = { l.data(), l.data() };
    ring.read (out, 0);
    ring.read (out, -1);
    EXPECT_EQ (ring.getNumWaiting(), 10);
}
