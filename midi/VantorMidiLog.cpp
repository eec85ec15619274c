/*  The MIDI activity log. Lines are built on the MIDI input thread without a lock; logLock is
    held only to write one slot or to copy the ring, so a reader delays the MIDI thread by at
    most one copy of logCapacity entries. The slots are allocated once in the constructor.
*/

#include "VantorMidiHub.h"

namespace
{
    // Bytes as upper-case two-digit hex, separated by single spaces.
    juce::String toHexBytes (const juce::uint8* data, int size)
    {
        static constexpr char digits[] = "0123456789ABCDEF";
        juce::String text;
        text.preallocateBytes (static_cast<size_t> (size) * 3);

        for (int i = 0; i < size; ++i)
        {
            if (i > 0)
                text << ' ';

            const char pair[] = { digits[data[i] >> 4], digits[data[i] & 0x0f], 0 };
            text << pair;
        }

        return text;
    }

    // Controllers 65 to 96 are read as relative encoders: 64 is a plain step clockwise,
    // below it clockwise steps, above it counter-clockwise steps.
    juce::String rotarySuffix (int controller, int value)
    {
        if (controller < 65 || controller > 96 || value == 0)
            return {};

        if (value == 64)
            return "  (CW)";

        if (value < 64)
            return "  (CW +" + juce::String (value) + ")";

        return "  (CCW +" + juce::String (128 - value) + ")";
    }

    juce::String channelPrefix (const char* paddedLabel, const juce::MidiMessage& message)
    {
        return juce::String (paddedLabel) + "Ch " + juce::String (message.getChannel()) + "  ";
    }

    bool isSkipped (const juce::MidiMessage& message)
    {
        return message.isMidiClock() || message.isActiveSense() || message.isMidiStart()
            || message.isMidiContinue() || message.isMidiStop()
            || (message.isController() && message.getControllerNumber() > 127);
    }

    juce::String makeLogLine (const juce::MidiMessage& message)
    {
        if (message.isSysEx())
            return "SysEx  " + toHexBytes (message.getRawData(), message.getRawDataSize());

        if (message.isController())
        {
            const auto controller = message.getControllerNumber();
            const auto value = message.getControllerValue();
            return channelPrefix ("CC         ", message) + juce::String (controller) + " / "
                 + juce::String (value) + rotarySuffix (controller, value);
        }

        if (message.isNoteOn())
            return channelPrefix ("Note On    ", message) + juce::String (message.getNoteNumber())
                 + " vel " + juce::String (message.getVelocity());

        if (message.isNoteOff())
            return channelPrefix ("Note Off   ", message) + juce::String (message.getNoteNumber());

        if (message.isPitchWheel())
            return channelPrefix ("Pitch      ", message) + juce::String (message.getPitchWheelValue());

        if (message.isProgramChange())
            return channelPrefix ("Prg Chg    ", message) + juce::String (message.getProgramChangeNumber());

        return "Other      " + toHexBytes (message.getRawData(), message.getRawDataSize());
    }
}

//==============================================================================
void VantorMidiHub::appendToLog (const juce::MidiMessage& message)
{
    if (isSkipped (message))
        return;

    LogEntry entry { juce::Time::getMillisecondCounterHiRes() / 1000.0, makeLogLine (message) };

    const juce::ScopedLock lock (logLock);
    auto& slot = logEntries[static_cast<size_t> (logWriteIndex)];
    slot.timestamp = entry.timestamp;
    // Swapping hands the old text to `entry`, which frees it after the lock is left.
    slot.text.swapWith (entry.text);
    logWriteIndex = (logWriteIndex + 1) % logCapacity;

    // Only values up to logCapacity are ever read, so the count stops there and cannot overflow.
    if (logAppendedCount.load (std::memory_order_relaxed) < logCapacity)
        logAppendedCount.fetch_add (1, std::memory_order_relaxed);
}

std::vector<VantorMidiHub::LogEntry> VantorMidiHub::getLog() const
{
    std::vector<LogEntry> result;
    // Allocated before the lock so the MIDI thread waits only for the copy.
    result.reserve (static_cast<size_t> (logCapacity));

    const juce::ScopedLock lock (logLock);
    const auto count = std::min (logAppendedCount.load (std::memory_order_relaxed), int32_t { logCapacity });

    if (count <= 0)
        return result;

    auto slot = count >= logCapacity ? logWriteIndex : 0;

    for (int32_t i = 0; i < count; ++i)
    {
        result.push_back (logEntries[static_cast<size_t> (slot)]);
        slot = (slot + 1) % logCapacity;
    }

    return result;
}

void VantorMidiHub::clearLog()
{
    const juce::ScopedLock lock (logLock);
    logWriteIndex = 0;
    logAppendedCount.store (0, std::memory_order_relaxed);
}
