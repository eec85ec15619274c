/*
 * Moves recorded blocks from the recorder's ring to the stream checker in one polling loop. Each
 * pass hands over closed windows and new xruns, then the blocks that end within a limit, then
 * copies the figures out. The limit trails the recording position, and an open window's start can
 * lower it further.
 */
#include "SoakCheckerFeed.h"

#include <algorithm>
#include <thread>

namespace vantor::soak
{
    void SoakCheckerFeed::run()
    {
        std::vector<float> left (SoakRecorder::maxBlockFrames), right (SoakRecorder::maxBlockFrames);
        const auto holdBack = windowMarginBefore + 2 * c.recorder->blockSize();
        SoakRecorder::Block block;
        bool pending = false;
        std::size_t xrunsFed = 0;

        for (;;)
        {
            std::int64_t limit;
            {
                // The limit and the closed windows are read under one lock, so both come from the
                // same state of the windows.
                std::lock_guard<std::mutex> l (c.windows.lock);
                limit = c.recorder->position() - holdBack;
                if (c.windows.openStart >= 0)
                    limit = std::min (limit, c.windows.openStart);
                for (auto [s, e] : c.windows.closed)
                    c.checker->addWindow (s, e);
                c.windows.closed.clear();
            }

            const auto xruns = c.recorder->xrunPositions();
            for (; xrunsFed < xruns.size(); ++xrunsFed)
                c.checker->addXrun (xruns[xrunsFed]);

            bool progressed = false;

            // A block that ends past the limit stays in left and right; pending keeps the next
            // pass from popping another over it.
            while (pending || c.recorder->pop (block, left.data(), right.data()))
            {
                pending = true;
                if (block.position + block.frames > limit)
                    break;

                pending = false;
                progressed = true;
                const auto from = c.checkFrom.load(), until = c.checkUntil.load();
                const auto end = block.position + block.frames;

                if (from >= 0 && end > from && (until < 0 || block.position < until))
                {
                    const auto first = std::max (block.position, from);
                    const auto last = until < 0 ? end : std::min (end, until);
                    // With from at 1000 and a 256-frame block at 896, skip is 104 and 152 frames
                    // are checked.
                    const auto skip = (int) (first - block.position);
                    c.checker->process (left.data() + skip, right.data() + skip, (int) (last - first), first, block.time + skip);
                }

                c.checkedUpTo = end;
            }

            {
                std::lock_guard<std::mutex> l (c.figuresLock);
                c.figures = c.checker->figures();
            }

            const auto until = c.checkUntil.load();
            // An unset until is -1, which checkedUpTo would already exceed, so it has to be ruled
            // out first.
            if (c.stopChecking.load() && until >= 0 && c.checkedUpTo.load() >= until)
                return;

            if (! progressed)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    }
}
