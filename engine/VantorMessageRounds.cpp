#include "VantorMessageRounds.h"

#include <vector>

namespace juce
{
    // JUCE's own message dispatch (juce_events): blocks until events arrive, then runs one round.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
    bool takenOver = false;
    std::vector<juce::AudioProcessorGraph::Node::Ptr> kept;
}

namespace VantorMessageRounds
{
    void takeOver (bool roundsAreOurs)
    {
        JUCE_ASSERT_MESSAGE_THREAD
        takenOver = roundsAreOurs;
    }

    void keep (juce::AudioProcessorGraph::Node::Ptr node)
    {
        JUCE_ASSERT_MESSAGE_THREAD
        if (takenOver && node != nullptr)
            kept.push_back (std::move (node));
    }

    void runOneRound()
    {
        juce::dispatchNextMessageOnSystemQueue (false);
        releaseBetweenRounds();
    }

    int releaseBetweenRounds (bool everything)
    {
        JUCE_ASSERT_MESSAGE_THREAD
        // The graph's render sequence may still hold a node for a moment; it goes in a later
        // round. Taken out of the list first and let go after the loop: an instance's
        // destructor may come back here.
        std::vector<juce::AudioProcessorGraph::Node::Ptr> going;

        for (auto i = kept.begin(); i != kept.end();)
        {
            if (everything || (*i)->getReferenceCount() == 1)
            {
                going.push_back (std::move (*i));
                i = kept.erase (i);
            }
            else
            {
                ++i;
            }
        }

        going.clear();
        return (int) kept.size();
    }
}
