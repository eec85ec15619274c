#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The message loop as the extension runs it: one round of the framework's event dispatch at a
    time, and plug-in instances that leave the graph destroyed between two rounds.

    JUCE 7.0.5's VST3 host shares one run loop among its instances and deletes it with the last
    one. A round calls the callbacks that it gathered before it started; when one of them
    destroys the last VST3 instance while the plug-in's own descriptor is ready in the same
    round, the round then calls into the deleted run loop. A plug-in node kept here dies after
    the round instead. Message thread only. */
namespace VantorMessageRounds
{
    /** With true, nodes handed to keep() stay alive until releaseBetweenRounds(); otherwise
        keep() lets them go at once, as whoever runs JUCE's own loop expects. */
    void takeOver (bool roundsAreOurs = true);

    /** Keeps a node that left the graph until the round that removed it has ended. */
    void keep (juce::AudioProcessorGraph::Node::Ptr node);

    /** Blocks until a round of the framework's dispatch has run, then releases the nodes that
        only this keeps. */
    void runOneRound();

    /** Releases the nodes that nobody else holds (all of them with everything), outside any
        round; returns how many are still kept. */
    int releaseBetweenRounds (bool everything = false);
}
