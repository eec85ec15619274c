// The loaded plug-in's parameters and state, read and written on the plug-in itself: no
// caching, no wrapping of its bytes.

#include "VantorHost.h"

#include "VantorBridgeText.h"

#include <climits>

// The result is empty both without a plug-in and for a plug-in with no parameters. Null entries
// are skipped, so a position in the array can differ from the plug-in's own parameter index.
VantorValue::Array VantorHost::pluginParameters() const
{
    VantorValue::Array entries;
    auto* plugin = _graph != nullptr ? _graph->getPlugin() : nullptr;

    if (plugin == nullptr)
        return entries;

    for (auto* parameter : plugin->getParameters())
    {
        if (parameter == nullptr)
            continue;

        const auto name = parameter->getName (parameterNameLength);
        const auto text = parameter->getText (parameter->getValue(), parameterValueTextLength);
        const float value = parameter->getValue();

        entries.push_back (VantorValue::Map { { ParameterKeys::name, VantorBridgeText::sanitise (name) },
                                              { ParameterKeys::value, value },
                                              { ParameterKeys::valueText, VantorBridgeText::sanitise (text) } });
    }

    return entries;
}

// None covers both a missing plug-in and one that writes no state, so a caller that gets bytes has
// at least one.
std::optional<VantorValue::Bytes> VantorHost::capturePluginState() const
{
    auto* plugin = _graph != nullptr ? _graph->getPlugin() : nullptr;

    if (plugin == nullptr)
        return std::nullopt;

    juce::MemoryBlock block;
    plugin->getStateInformation (block);

    if (block.isEmpty())
        return std::nullopt;

    // The block dies with this call, so its bytes are copied into the returned value.
    const auto* data = static_cast<const std::uint8_t*> (block.getData());
    return VantorValue::Bytes (data, data + block.getSize());
}

// True means that the bytes were handed over, not that the plug-in accepted them:
// setStateInformation returns nothing to check. An empty blob is refused, which matches
// capturePluginState never giving one.
bool VantorHost::applyPluginState (const VantorValue::Bytes& blob)
{
    auto* plugin = _graph != nullptr ? _graph->getPlugin() : nullptr;

    // A length that does not fit the plug-in's int would reach it negative.
    if (plugin == nullptr || blob.empty() || blob.size() > static_cast<std::size_t> (INT_MAX))
        return false;

    plugin->setStateInformation (blob.data(), static_cast<int> (blob.size()));
    return true;
}
