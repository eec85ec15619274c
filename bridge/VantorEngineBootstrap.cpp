/*
 * Forwards the steps of a self-run message loop to VantorMessageRounds and keeps no state of its
 * own.
 */
#include "VantorEngineBootstrap.h"
#include "VantorMessageRounds.h"

void VantorEngineBootstrap::takeOverMessageLoop()  { VantorMessageRounds::takeOver (true); }
void VantorEngineBootstrap::runMessageRound()      { VantorMessageRounds::runOneRound(); }
void VantorEngineBootstrap::releasePluginsLeft()   { VantorMessageRounds::releaseBetweenRounds (true); }
