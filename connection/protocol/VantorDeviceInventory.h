#pragma once

#include "VantorValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** The device inventory that fetchDeviceInventoryWithReply: answers: a map with eight entries,
    or an empty map when the engine is not booted. This struct is its typed form for both ends.
*/
struct VantorDeviceInventory
{
    std::vector<std::string> inputDeviceNames, outputDeviceNames;
    std::string currentInputDevice, currentOutputDevice;   // empty when there is none
    std::vector<std::string> inputPairNames, outputPairNames;
    std::int64_t selectedInputPair = 0, selectedOutputPair = 0;

    struct Keys
    {
        static constexpr const char* inputDeviceNames = "inputDeviceNames";
        static constexpr const char* outputDeviceNames = "outputDeviceNames";
        static constexpr const char* currentInputDevice = "currentInputDevice";
        static constexpr const char* currentOutputDevice = "currentOutputDevice";
        static constexpr const char* inputPairNames = "inputPairNames";
        static constexpr const char* selectedInputPair = "selectedInputPair";
        static constexpr const char* outputPairNames = "outputPairNames";
        static constexpr const char* selectedOutputPair = "selectedOutputPair";
    };

    /** The eight-entry map. */
    VantorValue::Map toMap() const;

    /** Reads a received map; nothing when it lacks an entry or one has the wrong shape
        (an empty map, from an engine that is not booted, gives nothing too). */
    static std::optional<VantorDeviceInventory> fromMap (const VantorValue::Map& map);

    bool operator== (const VantorDeviceInventory&) const = default;
};
