// Feeds arbitrary bytes to the receiving side's decoding: the frame reader (input split in two
// at a point the input chooses), strict body decoding, the checks of both protocols'
// interfaces, and the escaping of peer text for the log. Anything decoded must re-encode to bytes that decode to the same encoding.

#include "VantorConnectionLog.h"
#include "VantorDeviceInventory.h"
#include "VantorHostProtocol.h"
#include "VantorHostXPCSupport.h"
#include "VantorWire.h"

#include <cstdint>
#include <cstring>

namespace
{
    const VantorInterface& engineInterface()
    {
        static const VantorInterface i = []
        {
            auto e = VantorHostProtocol::engineInterface();
            VantorHostXPCSupport::applyCollectionClassesToEngineInterface (e);
            return e;
        }();
        return i;
    }

    const VantorInterface& clientInterface()
    {
        static const VantorInterface i = VantorHostProtocol::clientInterface();
        return i;
    }

    std::vector<char> encode (const VantorWireMessage& m)
    {
        std::vector<char> out;
        VantorWire::appendFrame (m, out);
        return out;
    }

    void checkBody (const char* data, std::size_t size)
    {
        auto decoded = VantorWire::decodeBody (data, size);
        if (! decoded.message)
            return;

        const auto& m = *decoded.message;

        // Encoding is canonical for what decoding accepts.
        const auto once = encode (m);
        auto again = VantorWire::decodeBody (once.data() + VantorWire::headerBytes, once.size() - VantorWire::headerBytes);
        if (! again.message || encode (*again.message) != once)
            __builtin_trap();

        switch (m.type)
        {
            case VantorWireMessage::Type::request:
            case VantorWireMessage::Type::oneWay:
                for (const auto* iface : { &engineInterface(), &clientInterface() })
                    if (const auto* spec = iface->findMessage (m.name))
                        (void) iface->check (*spec, m.arguments, VantorInterface::ArgumentsOf::message);
                break;

            case VantorWireMessage::Type::reply:
                for (const char* name : { VantorHostEngineXPC::Names::fetchDeviceInventory, VantorHostEngineXPC::Names::fetchParameters,
                                          VantorHostEngineXPC::Names::capturePluginState, VantorHostEngineXPC::Names::selectOutputDevice })
                    if (! engineInterface().check (*engineInterface().findMessage (name), m.arguments, VantorInterface::ArgumentsOf::reply)
                        && ! m.arguments.empty() && m.arguments[0].is (VantorValue::Kind::map))
                        (void) VantorDeviceInventory::fromMap (m.arguments[0].asMap());
                break;

            case VantorWireMessage::Type::failure:
                break;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto* bytes = reinterpret_cast<const char*> (data);

    // The input as one body, and as text from a peer made fit for a log line.
    checkBody (bytes, size);
    if (VantorConnectionLog::peerText ({ bytes, size }).size() > 4 * VantorConnectionLog::peerTextLimitBytes + 64)
        __builtin_trap();

    // The input as a stream of frames, arriving in two pieces.
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    VantorFrameReader reader (4096);
    for (const auto& [from, length] : { std::pair (std::size_t (0), split), std::pair (split, size - split) })
    {
        reader.append (bytes + from, length);
        for (;;)
        {
            auto next = reader.next();
            if (next.event == VantorFrameReader::Event::frame)
                checkBody (next.body.data(), next.body.size());
            else if (next.event != VantorFrameReader::Event::oversizedFrameSkipped)
                break;
        }
    }
    return 0;
}
