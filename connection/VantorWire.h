#pragma once

// The wire of a connection, in three facilities: the value codec, the message envelopes and
// the frame reader.
#include "VantorFrameReader.h"
#include "VantorValueCodec.h"
#include "VantorWireMessage.h"
