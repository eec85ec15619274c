// Packs a message into a length-prefixed frame and turns a frame's body back into a message. Each
// envelope is an array that starts with a type number, and the packing and decoding switches must
// agree on its layout. Single values go through the value codec, so this code handles only the
// envelope around them. When a body is refused, a small raw reader looks at its first bytes again
// to recover the id, so the failure can still be tied to a request or an answer.
#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include "VantorWireMessage.h"

#include <cstring>
#include <limits>

namespace
{
    // Passes the packer's output to a vector owned by the caller, which has to outlive it.
    struct CharBuffer
    {
        std::vector<char>& out;
        void write (const char* data, std::size_t size) { out.insert (out.end(), data, data + size); }
    };

    void packString (msgpack::packer<CharBuffer>& pk, const std::string& s)
    {
        pk.pack_str (static_cast<std::uint32_t> (s.size()));
        pk.pack_str_body (s.data(), static_cast<std::uint32_t> (s.size()));
    }

    // out must be the vector that pk writes to. The packer puts down the array header, then
    // appendValue adds the elements right behind it through a packer of its own; this works
    // because neither holds bytes back.
    void packList (msgpack::packer<CharBuffer>& pk, std::vector<char>& out, const VantorValueList& list)
    {
        pk.pack_array (static_cast<std::uint32_t> (list.size()));
        for (const auto& v : list)
            VantorWire::appendValue (v, out);
    }

    bool isId (const VantorValue& v) { return v.is (VantorValue::Kind::integer) && v.asInteger() >= 0; }

    /** A non-negative MessagePack integer of any width at p, within 64-bit signed. */
    std::optional<std::uint64_t> readUnsigned (const unsigned char*& p, const unsigned char* end) noexcept
    {
        // On success p is left behind the integer, ready for the next read. After a failure its
        // position means nothing, and the callers give up.
        if (p >= end)
            return std::nullopt;
        const auto marker = *p++;
        // Small numbers are their own marker: the byte 07 is the value 7.
        if (marker <= 0x7f)
            return marker;

        std::size_t width = 0;
        bool isSigned = false;
        switch (marker)
        {
            case 0xcc: width = 1; break;
            case 0xcd: width = 2; break;
            case 0xce: width = 4; break;
            case 0xcf: width = 8; break;
            case 0xd0: width = 1; isSigned = true; break;
            case 0xd1: width = 2; isSigned = true; break;
            case 0xd2: width = 4; isSigned = true; break;
            case 0xd3: width = 8; isSigned = true; break;
            default: return std::nullopt;
        }
        // Checked before the loop, so a number cut off by the end of the data is refused and not
        // read past it.
        if (static_cast<std::size_t> (end - p) < width)
            return std::nullopt;

        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v = (v << 8) | *p++;
        // A signed format is fine as long as its top bit is clear: d0 05 gives 5, while d0 80 has
        // bit 7 set and is refused.
        if (isSigned && (v >> (8 * width - 1)) != 0)
            return std::nullopt;   // negative
        if (v > static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return v;
    }
}

namespace VantorWire
{
    // The header is reserved first and filled in at the end, when the size of the body is known.
    // What out already holds is left untouched, and start is an offset because the vector may move
    // while it grows.
    void appendFrame (const VantorWireMessage& m, std::vector<char>& out)
    {
        const auto start = out.size();
        out.resize (start + headerBytes);

        CharBuffer buf { out };
        msgpack::packer<CharBuffer> pk (buf);

        switch (m.type)
        {
            case VantorWireMessage::Type::request:
                pk.pack_array (4);
                pk.pack_int64 (0);
                pk.pack_uint64 (m.id);
                packString (pk, m.name);
                packList (pk, out, m.arguments);
                break;
            case VantorWireMessage::Type::reply:
                pk.pack_array (3);
                pk.pack_int64 (1);
                pk.pack_uint64 (m.id);
                packList (pk, out, m.arguments);
                break;
            case VantorWireMessage::Type::oneWay:
                pk.pack_array (3);
                pk.pack_int64 (2);
                packString (pk, m.name);
                packList (pk, out, m.arguments);
                break;
            case VantorWireMessage::Type::failure:
                pk.pack_array (4);
                pk.pack_int64 (3);
                pk.pack_uint64 (m.id);
                packString (pk, m.failure);
                // Sent as a number, so the values of FailureKind are part of the wire format and
                // cannot be renumbered without breaking the other side.
                pk.pack_int64 (static_cast<std::int64_t> (m.failureKind));
                break;
        }

        const auto bodySize = static_cast<std::uint32_t> (out.size() - start - headerBytes);
        const unsigned char header[4] = { static_cast<unsigned char> (bodySize >> 24),
                                          static_cast<unsigned char> (bodySize >> 16),
                                          static_cast<unsigned char> (bodySize >> 8),
                                          static_cast<unsigned char> (bodySize) };
        std::memcpy (out.data() + start, header, headerBytes);
    }

    // Reads only the type and id and ignores the rest, so it works even where decodeValue failed
    // on a later element. The bytes 94 00 07 give a request with id 7, whatever follows.
    std::optional<EnvelopeStart> peekEnvelopeStart (const char* data, std::size_t size) noexcept
    {
        const auto* p = reinterpret_cast<const unsigned char*> (data);
        const auto* end = p + size;
        if (p >= end)
            return std::nullopt;

        // Short arrays carry their count in the marker, 92 to 9f for 2 to 15 elements. dc and dd
        // have it in the next two or four bytes, which are skipped without looking at the count.
        const auto marker = *p++;
        if (marker == 0xdc)
            p += 2;
        else if (marker == 0xdd)
            p += 4;
        else if (marker < 0x92 || marker > 0x9f)   // an array of at least two
            return std::nullopt;
        if (p > end)
            return std::nullopt;

        const auto type = readUnsigned (p, end);
        // A one-way message has no id; its second element is the name. The casts here and below
        // rely on the enumerators of Type having the wire numbers 0 to 3.
        if (! type || *type == static_cast<std::uint64_t> (VantorWireMessage::Type::oneWay) || *type > 3)
            return std::nullopt;
        const auto id = readUnsigned (p, end);
        if (! id)
            return std::nullopt;
        return EnvelopeStart { static_cast<VantorWireMessage::Type> (*type), *id };
    }

    Decoded decodeBody (const char* data, std::size_t size)
    {
        Decoded result;
        // Reads the id from the raw bytes, so it does not matter how far decoding got or what was
        // moved out of items. A request's id goes to requestId, that of a reply or failure to
        // answerId, and without a readable id both stay as they were.
        auto noteId = [&]
        {
            if (auto start = peekEnvelopeStart (data, size))
                (start->type == VantorWireMessage::Type::request ? result.requestId : result.answerId) = start->id;
        };

        auto body = decodeValue (data, size, result.error);
        if (! body)
        {
            noteId();
            return result;
        }

        if (! body->is (VantorValue::Kind::array) || body->asArray().empty()
            || ! body->asArray()[0].is (VantorValue::Kind::integer))
        {
            result.error = "not a message envelope";
            return result;
        }

        auto items = body->takeArray();
        const auto type = items[0].asInteger();
        const auto n = items.size();
        VantorWireMessage m;

        auto isList = [] (const VantorValue& v) { return v.is (VantorValue::Kind::array); };
        auto isString = [] (const VantorValue& v) { return v.is (VantorValue::Kind::string); };
        // Shared exit for a known type with a bad layout. The error is set and the id recovered
        // where there is one; for a one-way message noteId() finds none.
        auto refuse = [&] (const char* why)
        {
            result.error = why;
            noteId();
            return result;
        };

        switch (type)
        {
            case 0:
                if (n != 4 || ! isId (items[1]) || ! isString (items[2]) || ! isList (items[3]))
                    return refuse ("malformed request envelope");
                m.type = VantorWireMessage::Type::request;
                m.id = static_cast<std::uint64_t> (items[1].asInteger());
                m.name = items[2].takeString();
                m.arguments = items[3].takeArray();
                break;
            case 1:
                if (n != 3 || ! isId (items[1]) || ! isList (items[2]))
                    return refuse ("malformed reply envelope");
                m.type = VantorWireMessage::Type::reply;
                m.id = static_cast<std::uint64_t> (items[1].asInteger());
                m.arguments = items[2].takeArray();
                break;
            case 2:
                if (n != 3 || ! isString (items[1]) || ! isList (items[2]))
                    return refuse ("malformed one-way envelope");
                m.type = VantorWireMessage::Type::oneWay;
                m.name = items[1].takeString();
                m.arguments = items[2].takeArray();
                break;
            case 3:
            {
                if (n != 4 || ! isId (items[1]) || ! isString (items[2]) || ! items[3].is (VantorValue::Kind::integer))
                    return refuse ("malformed failure envelope");
                const auto kind = items[3].asInteger();
                // Checked before the cast, so no unknown number becomes a FailureKind. A new kind
                // numbered above replyTooLarge would be refused until this bound is raised.
                if (kind < 0 || kind > static_cast<std::int64_t> (VantorWireMessage::FailureKind::replyTooLarge))
                    return refuse ("unknown failure kind");
                m.type = VantorWireMessage::Type::failure;
                m.id = static_cast<std::uint64_t> (items[1].asInteger());
                m.failure = items[2].takeString();
                m.failureKind = static_cast<VantorWireMessage::FailureKind> (kind);
                break;
            }
            default:
                // No id is looked for, because the layout of an unknown type says nothing about
                // where one would be.
                result.error = "unknown envelope type " + std::to_string (type);
                return result;
        }

        result.message = std::move (m);
        return result;
    }
}
