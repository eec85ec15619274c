/*
 * Converts the device inventory between its struct and the map that travels over the connection.
 * toMap() writes one entry per field; fromMap() reads each back through a helper that checks its
 * kind and copies the value out, and it builds a struct only if all eight reads succeeded. Both
 * directions use the names in Keys, so a new field has to be added to both.
 */
#include "VantorDeviceInventory.h"

namespace
{
    // A single element of another kind refuses the whole list rather than being skipped, since
    // dropping it would shift the positions of the names after it. An empty array is valid and
    // gives an empty list, which differs from nullopt.
    std::optional<std::vector<std::string>> strings (const VantorValue::Map& m, const char* key)
    {
        auto it = m.find (key);
        if (it == m.end() || ! it->second.is (VantorValue::Kind::array))
            return std::nullopt;
        std::vector<std::string> out;
        for (const auto& v : it->second.asArray())
        {
            if (! v.is (VantorValue::Kind::string))
                return std::nullopt;
            out.push_back (v.asString());
        }
        return out;
    }

    std::optional<std::string> string (const VantorValue::Map& m, const char* key)
    {
        auto it = m.find (key);
        if (it == m.end() || ! it->second.is (VantorValue::Kind::string))
            return std::nullopt;
        return it->second.asString();
    }

    std::optional<std::int64_t> integer (const VantorValue::Map& m, const char* key)
    {
        auto it = m.find (key);
        if (it == m.end() || ! it->second.is (VantorValue::Kind::integer))
            return std::nullopt;
        return it->second.asInteger();
    }
}

VantorValue::Map VantorDeviceInventory::toMap() const
{
    return {
        { Keys::inputDeviceNames, VantorValue::fromStrings (inputDeviceNames) },
        { Keys::outputDeviceNames, VantorValue::fromStrings (outputDeviceNames) },
        { Keys::currentInputDevice, VantorValue (currentInputDevice) },
        { Keys::currentOutputDevice, VantorValue (currentOutputDevice) },
        { Keys::inputPairNames, VantorValue::fromStrings (inputPairNames) },
        { Keys::selectedInputPair, VantorValue (selectedInputPair) },
        { Keys::outputPairNames, VantorValue::fromStrings (outputPairNames) },
        { Keys::selectedOutputPair, VantorValue (selectedOutputPair) },
    };
}

std::optional<VantorDeviceInventory> VantorDeviceInventory::fromMap (const VantorValue::Map& m)
{
    auto inNames = strings (m, Keys::inputDeviceNames);
    auto outNames = strings (m, Keys::outputDeviceNames);
    auto currentIn = string (m, Keys::currentInputDevice);
    auto currentOut = string (m, Keys::currentOutputDevice);
    auto inPairs = strings (m, Keys::inputPairNames);
    auto outPairs = strings (m, Keys::outputPairNames);
    auto selIn = integer (m, Keys::selectedInputPair);
    auto selOut = integer (m, Keys::selectedOutputPair);

    // One missing or mistyped entry refuses the map: seven good entries with selectedInputPair
    // sent as a string still give nothing. Entries under other keys are ignored.
    if (! (inNames && outNames && currentIn && currentOut && inPairs && outPairs && selIn && selOut))
        return std::nullopt;

    // The values are matched to the fields by position, so this order must follow the declaration
    // order in the struct; two swapped neighbours of the same type would still compile.
    return VantorDeviceInventory { std::move (*inNames), std::move (*outNames), std::move (*currentIn), std::move (*currentOut),
                                   std::move (*inPairs), std::move (*outPairs), *selIn, *selOut };
}
