#pragma once

#include "VantorHostClient.h"
#include "VantorSharedInput.h"

#include <memory>
#include <string>

/** Asks the extension for a shared input (openSharedAudioInputWithReply:) and maps the block
    it answers, found through the connection's peer: the host application's end. Blocks for the
    reply. Null with the reason in error when the extension offers none or the block does not
    check out. Internal to the client library and its tools. */
std::unique_ptr<VantorSharedInputBlock> vantorOpenSharedInput (VantorHostClient& client, std::string& error);
