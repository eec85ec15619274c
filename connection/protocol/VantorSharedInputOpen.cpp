#include "VantorSharedInputOpen.h"

std::unique_ptr<VantorSharedInputBlock> vantorOpenSharedInput (VantorHostClient& client, std::string& error)
{
    using K = VantorHostEngineXPC::SharedInputKeys;
    const auto reply = client.openSharedAudioInput();
    if (! reply.ok())
    {
        error = reply.error;
        return nullptr;
    }

    const auto& map = *reply.value;
    if (const auto refused = map.find (K::error); refused != map.end())
    {
        error = refused->second.is (VantorValue::Kind::string) ? refused->second.asString() : "the extension offers no shared input";
        return nullptr;
    }

    const auto integer = [&] (const char* key) -> std::int64_t
    {
        const auto found = map.find (key);
        return found != map.end() && found->second.is (VantorValue::Kind::integer) ? found->second.asInteger() : -1;
    };
    const auto capacity = integer (K::capacity), descriptor = integer (K::descriptor);
    if (capacity <= 0 || capacity > VantorSharedInputBlock::maxCapacity || descriptor < 0 || descriptor > 0x7fffffff)
    {
        error = "the extension described its shared input out of range";
        return nullptr;
    }

    const std::uint64_t token[2] = { (std::uint64_t) integer (K::token0), (std::uint64_t) integer (K::token1) };
    return VantorSharedInputBlock::openFromProcess (client.peerPid(), (int) descriptor, (std::uint32_t) capacity, token, error);
}
