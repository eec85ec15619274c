// Encoding uses msgpack's packer. Decoding uses msgpack's visitor parser rather than its
// object unpacker: the visitor builds our values directly and never reserves room for a
// declared element count, so a hostile header cannot make us allocate more than the frame.

#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include "VantorValueCodec.h"

#include <cstring>
#include <limits>

namespace
{
    // Output sink for msgpack::packer, which asks nothing of it but write (data, size). It holds a
    // reference to the caller's vector, so that vector must outlive both the sink and the packer.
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
        // memcpy reads the bit pattern without breaking the aliasing rules, and the shifts below
        // put the highest byte first whatever the host's byte order. 1.0f is 0x3f800000 and goes
        // out as ca 3f 80 00 00.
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
        // The shift runs from 56 down to 0, so b[1] gets the top byte and b[8] the lowest; -0.0
        // becomes cb 80 followed by seven zero bytes.
        for (int i = 0; i < 8; ++i)
            b[1 + i] = static_cast<char> (bits >> (56 - 8 * i));
        out.write (b, sizeof (b));
    }

    void packString (msgpack::packer<CharBuffer>& pk, const std::string& s)
    {
        pk.pack_str (static_cast<std::uint32_t> (s.size()));
        pk.pack_str_body (s.data(), static_cast<std::uint32_t> (s.size()));
    }

    // pk and out must write to the same vector. The packer holds nothing back, so the floats
    // written directly to out land in sequence between its own bytes. Each kind has to produce
    // exactly one MessagePack value, or the count in an enclosing array or map header no longer
    // matches what follows it.
    void packValue (msgpack::packer<CharBuffer>& pk, CharBuffer& out, const VantorValue& v)
    {
        switch (v.kind())
        {
            case VantorValue::Kind::nil:     pk.pack_nil(); break;
            case VantorValue::Kind::boolean: v.asBool() ? pk.pack_true() : pk.pack_false(); break;
            // The packer picks the shortest format that fits, so 5 takes one byte and 300 takes
            // three; the reader gets the same integer back either way.
            case VantorValue::Kind::integer: pk.pack_int64 (v.asInteger()); break;
            case VantorValue::Kind::float32: writeFloat32 (out, v.asFloat()); break;
            case VantorValue::Kind::float64: writeFloat64 (out, v.asDouble()); break;
            case VantorValue::Kind::string:  packString (pk, v.asString()); break;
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
                pk.pack_map (static_cast<std::uint32_t> (v.asMap().size()));
                for (const auto& [key, value] : v.asMap())
                {
                    packString (pk, key);
                    packValue (pk, out, value);
                }
                break;
        }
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
            // The largest value let through is 9223372036854775807. One more would turn negative
            // in the cast below, so it is refused rather than wrapped.
            if (v > static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max()))
                return fail ("integer beyond signed 64-bit");
            return place (VantorValue (static_cast<std::int64_t> (v)));
        }

        // No range check is needed: msgpack reports only values below zero here, and a
        // non-negative number stored in a signed format arrives at visit_positive_integer.
        bool visit_negative_integer (std::int64_t v) { return place (VantorValue (v)); }
        bool visit_float32 (float f) { return place (VantorValue (f)); }
        bool visit_float64 (double d) { return place (VantorValue (d)); }

        // Map keys and string values both arrive through this event, so the text check covers
        // both. The reason returned by checkText is a string literal and can be kept without
        // ownership concerns.
        bool visit_str (const char* s, std::uint32_t size)
        {
            if (const char* why = VantorWire::checkText ({ s, size }))
                return fail (why);
            return place (VantorValue (std::string (s, size)));
        }

        bool visit_bin (const char* b, std::uint32_t size)
        {
            auto p = reinterpret_cast<const std::uint8_t*> (b);
            return place (VantorValue (VantorValue::Bytes (p, p + size)));
        }

        bool visit_ext (const char*, std::uint32_t) { return fail ("extension type"); }

        bool start_array (std::uint32_t) { return open (VantorValue (VantorValue::Array {})); }
        // An end event follows only a start event that was accepted, so there is an entry to pop.
        // Popping makes the enclosing container the target of the next place().
        bool end_array() { stack.pop_back(); return true; }
        bool start_map (std::uint32_t) { return open (VantorValue (VantorValue::Map {})); }
        bool end_map() { stack.pop_back(); return true; }

        // A reason recorded earlier is more precise than this general one, so it is kept.
        void parse_error (std::size_t, std::size_t) { if (error.empty()) error = "not MessagePack"; }
        void insufficient_bytes (std::size_t, std::size_t) { if (error.empty()) error = "truncated MessagePack"; }

    private:
        // One array or map whose end has not been reached. expectingKey and key are used only for
        // maps, where a key has to wait here until its value arrives.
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
            // Tested before the push, so 32 containers may be open at once and the 33rd is
            // refused.
            if (static_cast<int> (stack.size()) >= VantorWire::maxDepth)
                return fail ("nesting too deep");
            VantorValue* placed = nullptr;
            if (! place (std::move (v), &placed))
                return false;
            stack.push_back ({ placed, true, {} });
            return true;
        }

        // Puts a finished scalar or a new, empty container where the parse currently stands: at
        // the root, at the end of the innermost array, or as key or value of the innermost map.
        // placedAt receives the value's final address, which open() needs in order to fill the
        // container in place. For {"a": 1}, the map becomes root, "a" is parked in top.key, and 1
        // is then stored under it.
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

            if (top.expectingKey)
            {
                // An array or map used as a key also ends up here, through open(), and is refused
                // before it is pushed on the stack.
                if (! v.is (VantorValue::Kind::string))
                    return fail ("map key that is not a string");
                top.key = v.takeString();
                top.expectingKey = false;
                return true;
            }

            auto& m = std::get<VantorValue::Map> (top.container->data);
            // emplace leaves an existing entry alone, so a repeated key is noticed only when its
            // second value arrives. The key is moved out, which is fine because the next key
            // overwrites it.
            auto [it, inserted] = m.emplace (std::move (top.key), std::move (v));
            if (! inserted)
                return fail ("repeated map key");
            top.expectingKey = true;
            if (placedAt != nullptr)
                *placedAt = &it->second;
            return true;
        }

        std::vector<Open> stack;
    };
}

namespace VantorWire
{
    void appendValue (const VantorValue& value, std::vector<char>& out)
    {
        CharBuffer buf { out };
        msgpack::packer<CharBuffer> pk (buf);
        packValue (pk, buf, value);
    }

    // error is written only on failure. The builder's own reason wins over the general text, so
    // callers see, for instance, why a string was refused.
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
        // The parser stops after one complete value and leaves offset behind it. For the bytes 01
        // 02 it reads 1 and stops at offset 1 of 2, which is refused here.
        if (offset != size)
        {
            error = "bytes after the MessagePack value";
            return std::nullopt;
        }
        // root is a member, so without the explicit move the whole tree would be copied.
        return std::move (builder.root);
    }

    std::size_t utf8SequenceLength (std::string_view text) noexcept
    {
        if (text.empty())
            return 0;

        const auto* p = reinterpret_cast<const unsigned char*> (text.data());
        const auto b0 = p[0];
        if (b0 < 0x80)
            return 1;

        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;   // bounds of the second byte
        if (b0 >= 0xc2 && b0 <= 0xdf)      { length = 2; }
        else if (b0 == 0xe0)               { length = 3; low = 0xa0; }   // no overlong forms
        else if (b0 == 0xed)               { length = 3; high = 0x9f; }  // no surrogates
        else if (b0 >= 0xe1 && b0 <= 0xef) { length = 3; }
        else if (b0 == 0xf0)               { length = 4; low = 0x90; }
        else if (b0 >= 0xf1 && b0 <= 0xf3) { length = 4; }
        else if (b0 == 0xf4)               { length = 4; high = 0x8f; }  // nothing beyond U+10FFFF
        else
            return 0;

        // The length is tested first, so p[1] is not read when the text ends early. e2 82 ac
        // passes and gives 3, while ed a0 80 fails because a0 is above the 9f allowed after ed.
        if (text.size() < length || p[1] < low || p[1] > high)
            return 0;
        for (std::size_t i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xbf)
                return 0;
        return length;
    }

    const char* checkText (std::string_view text) noexcept
    {
        std::size_t i = 0;
        while (i < text.size())
        {
            // This has to come before the ASCII shortcut, since NUL is valid UTF-8 and would
            // otherwise pass as a one-byte character.
            if (text[i] == 0)
                return "string with a NUL byte";
            if (static_cast<unsigned char> (text[i]) < 0x80)
            {
                ++i;
                continue;
            }
            const auto n = utf8SequenceLength (text.substr (i));
            if (n == 0)
                return "string that is not valid UTF-8";
            i += n;
        }
        return nullptr;
    }
}
