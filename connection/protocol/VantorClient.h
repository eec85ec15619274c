#pragma once

// The client library of Vantor Host in one include: start and reach the extension
// (VantorExtensionProcess, VantorHostClient), survive its crashes (VantorHostSession), stream
// audio to it (VantorPacedPusher), and the protocol's types. Installed as
// <vantor-host/VantorClient.h>; the README beside it tells the threads and the rules.

#include "VantorConnectionTypes.h"
#include "VantorDeviceInventory.h"
#include "VantorExtensionProcess.h"
#include "VantorHostClient.h"
#include "VantorHostClientXPC.h"
#include "VantorHostEngineXPC.h"
#include "VantorHostSession.h"
#include "VantorPacedPusher.h"
#include "VantorRemoteAudioFrame.h"
#include "VantorValue.h"
