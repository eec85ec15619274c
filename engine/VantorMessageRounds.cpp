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
        // The graph's render sequence may still hold a node for a moment; it goes in a later round.
        for (auto i = kept.begin(); i != kept.end();)
        {
            if (everything || (*i)->getReferenceCount() == 1)
            {
                // Erase first: an instance's destructor may run messages that come back here.
                auto node = std::move (*i);
                i = kept.erase (i);
                node = nullptr;
            }
            else
            {
                ++i;
            }
        }

        return (int) kept.size();
    }
}
