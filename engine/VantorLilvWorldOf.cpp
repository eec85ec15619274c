/*  The one lilv internal the engine reads: the world a plug-in belongs to, which lilv's API does
    not give, and which new nodes for that plug-in must be made in. Compiled against the lilv
    that JUCE's module compiles in, so the layout is the one in use. */

#include <juce_core/system/juce_TargetPlatform.h>

#include "lilv_internal.h"

#include "VantorLilvWorldOf.h"

LilvWorld* vantorLilvWorldOf (const LilvPlugin* plugin) noexcept
{
    return plugin != nullptr ? plugin->world : nullptr;
}
