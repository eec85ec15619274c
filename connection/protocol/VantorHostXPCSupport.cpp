#include "VantorHostXPCSupport.h"
#include "VantorHostEngineXPC.h"

#include <cassert>

VantorKindSet VantorHostXPCSupport::collectionClasses()
{
    using K = VantorValue::Kind;
    return { K::array, K::map, K::string, K::integer, K::float32, K::float64, K::boolean };
}

void VantorHostXPCSupport::applyCollectionClassesToEngineInterface (VantorInterface& engineInterface)
{
    const auto kinds = collectionClasses();
    [[maybe_unused]] const bool inventory = engineInterface.setClasses (kinds, VantorHostEngineXPC::Names::fetchDeviceInventory, 0, VantorInterface::ArgumentsOf::reply);
    [[maybe_unused]] const bool parameters = engineInterface.setClasses (kinds, VantorHostEngineXPC::Names::fetchParameters, 0, VantorInterface::ArgumentsOf::reply);
    // The engine-stats reply (an addition to the protocol) is a map of numbers: the same rule.
    [[maybe_unused]] const bool stats = engineInterface.setClasses (kinds, VantorHostEngineXPC::Names::fetchEngineStats, 0, VantorInterface::ArgumentsOf::reply);
    [[maybe_unused]] const bool parameterSet = engineInterface.setClasses (kinds, VantorHostEngineXPC::Names::setPluginParameter, 0, VantorInterface::ArgumentsOf::reply);
    [[maybe_unused]] const bool valueFound = engineInterface.setClasses (kinds, VantorHostEngineXPC::Names::findPluginParameterValue, 0, VantorInterface::ArgumentsOf::reply);
    [[maybe_unused]] const bool presets = engineInterface.setClasses (kinds, VantorHostEngineXPC::Names::fetchPluginPresets, 0, VantorInterface::ArgumentsOf::reply);
    assert (inventory && parameters && stats && parameterSet && valueFound && presets);   // only the engine interface has these replies
}
