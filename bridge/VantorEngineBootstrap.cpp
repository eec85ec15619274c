#include "VantorEngineBootstrap.h"
#include "VantorJuceRuntime.h"
#include "VantorMessageRounds.h"

void VantorEngineBootstrap::start()                          { VantorJuceRuntime::start(); }
void VantorEngineBootstrap::stop()                           { VantorJuceRuntime::stop(); }
std::int64_t VantorEngineBootstrap::startCount() noexcept    { return VantorJuceRuntime::startCount(); }

void VantorEngineBootstrap::takeOverMessageLoop()  { VantorMessageRounds::takeOver (true); }
void VantorEngineBootstrap::runMessageRound()      { VantorMessageRounds::runOneRound(); }
void VantorEngineBootstrap::releasePluginsLeft()   { VantorMessageRounds::releaseBetweenRounds (true); }
