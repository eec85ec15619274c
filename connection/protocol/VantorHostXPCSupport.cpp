#include "VantorHostXPCSupport.h"
#include "VantorHostEngineXPC.h"
#include "VantorHostMessages.h"

#include <cassert>

VantorKindSet VantorHostXPCSupport::collectionClasses()
{
    using K = VantorValue::Kind;
    return { K::array, K::map, K::string, K::integer, K::float32, K::float64, K::boolean };
}

void VantorHostXPCSupport::applyCollectionClassesToEngineInterface (VantorInterface& engineInterface)
{
    // Every reply that is a collection (the inventory, the parameters, the engine figures, a
    // parameter's value, the presets) admits the same members.
    const auto kinds = collectionClasses();
    [[maybe_unused]] bool applied = true;

    #define VANTOR_COLLECTION_RULE(method, name, R, ...) \
        if constexpr (vantorMessageRepliesWithCollection<VantorHostEngineXPC::R>) \
            applied = engineInterface.setClasses (kinds, VantorHostEngineXPC::Names::name, 0, VantorInterface::ArgumentsOf::reply) && applied;
    VANTOR_HOST_REQUESTS (VANTOR_COLLECTION_RULE)
    #undef VANTOR_COLLECTION_RULE

    assert (applied);   // only the engine interface has these replies
}
