// Encoding uses msgpack's packer. Decoding uses msgpack's visitor parser rather than its
// object unpacker: the visitor builds our values directly and never reserves room for a
// declared element count, so a hostile header cannot make us allocate more than the frame.

#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include "VantorWire.h"

#include <cstring>
#include <limits>

namespace
{
    // Adapter that lets msgpack::packer append to a caller's vector. Existing content is kept and
    // the vector may reallocate on any write, so code that uses it must remember positions as
    // offsets, not pointers.
    struct CharBuffer
    {
        std::vector<char>& out;
        void write (const char* data, std::size_t size) { out.insert (out.end(), data, data + size); }
    };

    // msgpack's packer writes floats with integral values as integers, which would lose the
    // kind (and the sign of -0.0); floats are written here in their own formats instead.
    void writeFloat32 (CharBuffer& out, float f)
    {
        std::uint32_t bits;
        // Copying the bits keeps the exact value, the sign of zero and any NaN payload included.
        // The bytes then go out highest first: 0.5f is 0x3f000000 and becomes ca 3f 00 00 00.
        std::memcpy (&bits, &f, sizeof (bits));
        const char b[5] = { static_cast<char> (0xca), static_cast<char> (bits >> 24), static_cast<char> (bits >> 16),
                            static_cast<char> (bits >> 8), static_cast<char> (bits) };
        out.write (b, sizeof (b));
    }

    void writeFloat64 (CharBuffer& out, double d)
    {
        std::uint64_t bits;
        std::memcpy (&bits, &d, sizeof (bits));
        char b[9];
        b[0] = static_cast<char> (0xcb);
        // Byte i of the payload is taken with a shift of 56 - 8 * i, so 1.0, which is
        // 0x3ff0000000000000, becomes cb 3f f0 and six zero bytes.
        for (int i = 0; i < 8; ++i)
            b[1 + i] = static_cast<char> (bits >> (56 - 8 * i));
        out.write (b, sizeof (b));
    }

    // Writes one value, calling itself for the elements of arrays and maps. Floats bypass pk and
    // go to out, so both must lead to the same vector. A new kind needs a case here: a value that
    // wrote nothing would make the reader take the following bytes as the missing element.
    void packValue (msgpack::packer<CharBuffer>& pk, CharBuffer& out, const VantorValue& v)
    {
        switch (v.kind())
        {
            case VantorValue::Kind::nil:     pk.pack_nil(); break;
            case VantorValue::Kind::boolean: v.asBool() ? pk.pack_true() : pk.pack_false(); break;
            case VantorValue::Kind::integer: pk.pack_int64 (v.asInteger()); break;
            case VantorValue::Kind::float32: writeFloat32 (out, v.asFloat()); break;
            case VantorValue::Kind::float64: writeFloat64 (out, v.asDouble()); break;
            case VantorValue::Kind::string:
            {
                const auto& s = v.asString();
                pk.pack_str (static_cast<std::uint32_t> (s.size()));
                pk.pack_str_body (s.data(), static_cast<std::uint32_t> (s.size()));
                break;
            }
            case VantorValue::Kind::bytes:
            {
                const auto& b = v.asBytes();
                pk.pack_bin (static_cast<std::uint32_t> (b.size()));
                pk.pack_bin_body (reinterpret_cast<const char*> (b.data()), static_cast<std::uint32_t> (b.size()));
                break;
            }
            case VantorValue::Kind::array:
                pk.pack_array (static_cast<std::uint32_t> (v.asArray().size()));
                for (const auto& e : v.asArray())
                    packValue (pk, out, e);
                break;
            case VantorValue::Kind::map:
                // The header counts pairs, not single items: a map with two entries announces 2
                // and is followed by four values, each key directly before its value.
                pk.pack_map (static_cast<std::uint32_t> (v.asMap().size()));
                for (const auto& [key, value] : v.asMap())
                {
                    pk.pack_str (static_cast<std::uint32_t> (key.size()));
                    pk.pack_str_body (key.data(), static_cast<std::uint32_t> (key.size()));
                    packValue (pk, out, value);
                }
                break;
        }
    }

    // Writes the arguments as one array, so an empty list still takes its place in the envelope as
    // an array of zero elements. decodeBody relies on this, as it refuses an envelope with an
    // element missing.
    void packList (msgpack::packer<CharBuffer>& pk, CharBuffer& out, const VantorValueList& list)
    {
        pk.pack_array (static_cast<std::uint32_t> (list.size()));
        for (const auto& v : list)
            packValue (pk, out, v);
    }

    void packString (msgpack::packer<CharBuffer>& pk, const std::string& s)
    {
        pk.pack_str (static_cast<std::uint32_t> (s.size()));
        pk.pack_str_body (s.data(), static_cast<std::uint32_t> (s.size()));
    }

    //==============================================================================
    /** Builds a VantorValue from msgpack's parse events, refusing what VantorValue cannot hold. */
    class ValueBuilder : public msgpack::null_visitor
    {
    public:
        VantorValue root;
        std::string error;

        bool visit_nil() { return place (VantorValue()); }
        bool visit_boolean (bool b) { return place (VantorValue (b)); }

        bool visit_positive_integer (std::uint64_t v)
        {
            // Everything up to 9223372036854775807 fits the signed type that VantorValue uses; a
            // larger value would change sign in the cast.
            if (v > static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max()))
                return fail ("integer beyond signed 64-bit");
            return place (VantorValue (static_cast<std::int64_t> (v)));
        }

        // msgpack sends only negative numbers this way, and all of them fit the signed 64-bit
        // type.
        bool visit_negative_integer (std::int64_t v) { return place (VantorValue (v)); }
        bool visit_float32 (float f) { return place (VantorValue (f)); }
        bool visit_float64 (double d) { return place (VantorValue (d)); }
        bool visit_str (const char* s, std::uint32_t size) { return place (VantorValue (std::string (s, size))); }

        bool visit_bin (const char* b, std::uint32_t size)
        {
            auto p = reinterpret_cast<const std::uint8_t*> (b);
            return place (VantorValue (VantorValue::Bytes (p, p + size)));
        }

        bool visit_ext (const char*, std::uint32_t) { return fail ("extension type"); }

        bool start_array (std::uint32_t) { return open (VantorValue (VantorValue::Array {})); }
        // The matching start event pushed the entry popped here. The finished container already
        // sits in its parent, so nothing has to be copied.
        bool end_array() { stack.pop_back(); return true; }
        bool start_map (std::uint32_t) { return open (VantorValue (VantorValue::Map {})); }
        bool end_map() { stack.pop_back(); return true; }

        // Both callbacks only fill an empty error, so a reason given by fail() is not overwritten.
        void parse_error (std::size_t, std::size_t) { if (error.empty()) error = "not MessagePack"; }
        void insufficient_bytes (std::size_t, std::size_t) { if (error.empty()) error = "truncated MessagePack"; }

    private:
        // Parse state of one unfinished container. container points into the tree under root and
        // owns nothing; key holds a map key between its own event and that of its value.
        struct Open
        {
            VantorValue* container;
            bool expectingKey = true;
            std::string key;
        };

        bool fail (const char* why)
        {
            error = why;
            return false;
        }

        // Pointers on the stack stay valid: a container only grows while it is the innermost.
        bool open (VantorValue v)
        {
            // Entries on the stack are the containers now open, so this refuses the one that would
            // exceed maxDepth before it joins the tree.
            if (static_cast<int> (stack.size()) >= VantorWire::maxDepth)
                return fail ("nesting too deep");
            VantorValue* placed = nullptr;
            if (! place (std::move (v), &placed))
                return false;
            stack.push_back ({ placed, true, {} });
            return true;
        }

        // Every parsed value passes through here, and the top of the stack decides where it goes.
        // With [1, [2]], the outer array becomes root, 1 is appended to it, the inner array is
        // appended empty and pushed, and 2 then goes into the inner one. A false result stops the
        // parse.
        bool place (VantorValue v, VantorValue** placedAt = nullptr)
        {
            if (stack.empty())
            {
                root = std::move (v);
                if (placedAt != nullptr)
                    *placedAt = &root;
                return true;
            }

            auto& top = stack.back();
            if (top.container->is (VantorValue::Kind::array))
            {
                auto& a = std::get<VantorValue::Array> (top.container->data);
                a.push_back (std::move (v));
                if (placedAt != nullptr)
                    *placedAt = &a.back();
                return true;
            }

            // In a map, keys and values arrive as alternating events of the same kind, so this
            // flag is all that tells them apart. It starts out true and flips on each accepted
            // event.
            if (top.expectingKey)
            {
                if (! v.is (VantorValue::Kind::string))
                    return fail ("map key that is not a string");
                top.key = v.takeString();
                top.expectingKey = false;
                return true;
            }

            auto& m = std::get<VantorValue::Map> (top.container->data);
            auto [it, inserted] = m.emplace (std::move (top.key), std::move (v));
            // Nothing was inserted because the key is already there. Refusing it avoids a message
            // whose meaning depends on which of the two values a reader keeps.
            if (! inserted)
                return fail ("repeated map key");
            top.expectingKey = true;
            if (placedAt != nullptr)
                *placedAt = &it->second;
            return true;
        }

        std::vector<Open> stack;
    };

    // Ids travel as plain integers and are held unsigned, so a negative one is ruled out here,
    // before the casts in decodeBody.
    bool isId (const VantorValue& v) { return v.is (VantorValue::Kind::integer) && v.asInteger() >= 0; }
}

namespace VantorWire
{
    // Appends one whole frame: a length header, then the envelope array whose first element is the
    // type number. The body's size is known only once it is packed, so room for the header is
    // reserved first and filled in last. Frames already in out stay as they are, so several can be
    // gathered for one send.
    void appendFrame (const VantorWireMessage& m, std::vector<char>& out)
    {
        // Kept as an index because packing can reallocate the vector.
        const auto start = out.size();
        out.resize (start + headerBytes);

        CharBuffer buf { out };
        msgpack::packer<CharBuffer> pk (buf);

        switch (m.type)
        {
            // The array count, the type number and the element order in each case have to agree
            // with the matching case in decodeBody, which checks all three.
            case VantorWireMessage::Type::request:
                pk.pack_array (4);
                pk.pack_int64 (0);
                // decodeBody takes ids only up to the signed 64-bit maximum, so m.id has to stay
                // within it.
                pk.pack_uint64 (m.id);
                packString (pk, m.name);
                packList (pk, buf, m.arguments);
                break;
            case VantorWireMessage::Type::reply:
                pk.pack_array (3);
                pk.pack_int64 (1);
                pk.pack_uint64 (m.id);
                packList (pk, buf, m.arguments);
                break;
            case VantorWireMessage::Type::oneWay:
                pk.pack_array (3);
                pk.pack_int64 (2);
                packString (pk, m.name);
                packList (pk, buf, m.arguments);
                break;
            case VantorWireMessage::Type::failure:
                pk.pack_array (3);
                pk.pack_int64 (3);
                pk.pack_uint64 (m.id);
                packString (pk, m.failure);
                break;
        }

        // Counts the body alone, without the header. If out held 10 bytes and now holds 34, with a
        // four-byte header, the body is 20 bytes and the header reads 00 00 00 14.
        const auto bodySize = static_cast<std::uint32_t> (out.size() - start - headerBytes);
        const unsigned char header[4] = { static_cast<unsigned char> (bodySize >> 24),
                                          static_cast<unsigned char> (bodySize >> 16),
                                          static_cast<unsigned char> (bodySize >> 8),
                                          static_cast<unsigned char> (bodySize) };
        std::memcpy (out.data() + start, header, headerBytes);
    }

    void appendValue (const VantorValue& value, std::vector<char>& out)
    {
        CharBuffer buf { out };
        msgpack::packer<CharBuffer> pk (buf);
        packValue (pk, buf, value);
    }

    std::optional<VantorValue> decodeValue (const char* data, std::size_t size, std::string& error)
    {
        ValueBuilder builder;
        std::size_t offset = 0;
        bool ok = false;
        try
        {
            ok = msgpack::parse (data, size, offset, builder);
        }
        catch (const std::exception& e)
        {
            // Size-overflow and allocation errors surface as exceptions.
            builder.error = e.what();
            ok = false;
        }

        if (! ok)
        {
            error = builder.error.empty() ? "not MessagePack" : builder.error;
            return std::nullopt;
        }
        // Exactly one value must fill the input. A body with a valid value and one stray byte is
        // refused as a whole.
        if (offset != size)
        {
            error = "bytes after the MessagePack value";
            return std::nullopt;
        }
        return std::move (builder.root);
    }

    // Turns a frame's body into a message. The body is decoded as a generic value first, then
    // checked against the layout its type number calls for. message is set only when every check
    // has passed; otherwise error says why.
    Decoded decodeBody (const char* data, std::size_t size)
    {
        Decoded result;
        auto body = decodeValue (data, size, result.error);
        if (! body)
            return result;

        // The order matters: the kind is checked before asArray(), and emptiness before element 0
        // is looked at.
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

        switch (type)
        {
            case 0:
                // The id is noted before the full check, so the caller can tell which request was
                // bad. [0, 7, "x"] has too few elements and is refused, yet requestId is 7.
                if (n >= 2 && isId (items[1]))
                    result.requestId = static_cast<std::uint64_t> (items[1].asInteger());
                // The count is tested first in each case, which keeps the element accesses after
                // it within bounds.
                if (n != 4 || ! isId (items[1]) || ! isString (items[2]) || ! isList (items[3]))
                {
                    result.error = "malformed request envelope";
                    return result;
                }
                m.type = VantorWireMessage::Type::request;
                m.id = static_cast<std::uint64_t> (items[1].asInteger());
                m.name = items[2].takeString();
                m.arguments = items[3].takeArray();
                break;
            case 1:
                if (n != 3 || ! isId (items[1]) || ! isList (items[2]))
                {
                    result.error = "malformed reply envelope";
                    return result;
                }
                m.type = VantorWireMessage::Type::reply;
                m.id = static_cast<std::uint64_t> (items[1].asInteger());
                m.arguments = items[2].takeArray();
                break;
            case 2:
                if (n != 3 || ! isString (items[1]) || ! isList (items[2]))
                {
                    result.error = "malformed one-way envelope";
                    return result;
                }
                m.type = VantorWireMessage::Type::oneWay;
                m.name = items[1].takeString();
                m.arguments = items[2].takeArray();
                break;
            case 3:
                if (n != 3 || ! isId (items[1]) || ! isString (items[2]))
                {
                    result.error = "malformed failure envelope";
                    return result;
                }
                m.type = VantorWireMessage::Type::failure;
                m.id = static_cast<std::uint64_t> (items[1].asInteger());
                m.failure = items[2].takeString();
                break;
            default:
                // Negative type numbers end up here too, since type is the signed value as
                // received.
                result.error = "unknown envelope type " + std::to_string (type);
                return result;
        }

        result.message = std::move (m);
        return result;
    }
}

//==============================================================================
VantorFrameReader::VantorFrameReader (std::size_t maxBytes)
    : maxFrameBytes (maxBytes), buffer (64 * 1024)
{
}

// Returns a place with room for at least minBytes; the caller writes there and then calls commit()
// with the amount written. Room is found by rewinding, then by moving unread bytes to the front,
// and only then by growing. Any of these can overwrite or move a body returned earlier by next(),
// so such a view must be used up before the next call.
char* VantorFrameReader::prepare (std::size_t minBytes)
{
    if (readPos == writePos)
    {
        readPos = writePos = 0;
        // Swapping with a fresh vector frees the memory, which resize() to a smaller size would
        // not do. It happens only when nothing is unread, and not when the caller is about to need
        // more than 64 KiB anyway.
        if (buffer.size() > (1u << 20) && minBytes <= 64 * 1024)
            std::vector<char> (64 * 1024).swap (buffer);   // give back what one large frame took
    }

    if (buffer.size() - writePos < minBytes)
    {
        if (readPos > 0)
        {
            // memmove, because the old and new ranges can overlap. With 100 unread bytes at 900,
            // they move to 0 and 900 more bytes become free behind them.
            std::memmove (buffer.data(), buffer.data() + readPos, writePos - readPos);
            writePos -= readPos;
            readPos = 0;
        }
        if (buffer.size() - writePos < minBytes)
            buffer.resize (writePos + minBytes);
    }
    return buffer.data() + writePos;
}

// bytesWritten must not exceed the room that prepare() gave. Bytes of a frame being skipped are
// dropped at once, so the next prepare() can rewind and a huge skipped frame does not grow the
// buffer.
void VantorFrameReader::commit (std::size_t bytesWritten)
{
    writePos += bytesWritten;
    skipBuffered();
}

void VantorFrameReader::append (const char* data, std::size_t size)
{
    std::memcpy (prepare (size), data, size);
    commit (size);
}

// Drops as much of the refused frame as has arrived. If bytes remain to be skipped afterwards, the
// buffer is empty, since the smaller of the two amounts was taken.
void VantorFrameReader::skipBuffered()
{
    const auto n = std::min (bytesToSkip, writePos - readPos);
    readPos += n;
    bytesToSkip -= n;
}

// Reports at most one event per call, so callers repeat it until it has nothing to give; one
// receive may bring several frames. The body it returns points into the buffer and is not a copy.
// It stays valid until the next call of prepare(), append() or next().
VantorFrameReader::Next VantorFrameReader::next()
{
    // Once framing is lost the reader stays in that state, because the start of the next header
    // can no longer be found.
    if (lost)
        return { Event::framingLost, {}, 0 };

    skipBuffered();
    if (bytesToSkip > 0 || writePos - readPos < VantorWire::headerBytes)
        return {};

    const auto* h = reinterpret_cast<const unsigned char*> (buffer.data() + readPos);
    // The length is big-endian and widened before shifting: 00 00 01 02 gives 258.
    const std::size_t declared = (std::size_t (h[0]) << 24) | (std::size_t (h[1]) << 16)
                                 | (std::size_t (h[2]) << 8) | std::size_t (h[3]);

    // Tested before the frame limit, so a length beyond both counts as lost framing and not as a
    // frame to skip.
    if (declared > VantorWire::framingLostBytes)
    {
        lost = true;
        return { Event::framingLost, {}, declared };
    }

    if (declared > maxFrameBytes)
    {
        // Steps over the header and drops the body as it arrives, which keeps the following frame
        // readable. With 5000 bytes declared and 1000 of them here, 1000 go now and the other 4000
        // in later commits.
        readPos += VantorWire::headerBytes;
        bytesToSkip = declared;
        skipBuffered();
        return { Event::oversizedFrameSkipped, {}, declared };
    }

    if (writePos - readPos < VantorWire::headerBytes + declared)
    {
        // Make room for the whole frame so the next receive can complete it.
        prepare (VantorWire::headerBytes + declared - (writePos - readPos));
        return {};
    }

    std::string_view body (buffer.data() + readPos + VantorWire::headerBytes, declared);
    // Only the position moves and the bytes stay in place, so body is still good after this. A
    // declared length of 0 gives a frame with an empty body.
    readPos += VantorWire::headerBytes + declared;
    return { Event::frame, body, 0 };
}

// Tells whether the stream would end in the middle of something, provided next() has been called
// until it had nothing more. Before that, whole frames still waiting count as well.
bool VantorFrameReader::isInsideFrame() const noexcept
{
    return bytesToSkip > 0 || writePos != readPos;
}
