#pragma once

#include <lilv/lilv.h>

/** The LV2 world that holds plugin. */
LilvWorld* vantorLilvWorldOf (const LilvPlugin* plugin) noexcept;
