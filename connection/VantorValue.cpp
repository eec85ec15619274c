/*
 * Builds values from optionals and string lists, looks up map members and turns kinds into words
 * for error texts. The kind names here also serve VantorKindSet::describe.
 */
#include "VantorValue.h"

VantorValue VantorValue::fromOptional (std::optional<std::string> s)
{
    return s ? VantorValue (std::move (*s)) : VantorValue();
}

VantorValue VantorValue::fromOptional (std::optional<Bytes> b)
{
    return b ? VantorValue (std::move (*b)) : VantorValue();
}

// Copies each string; an empty list gives an empty array, not nil.
VantorValue VantorValue::fromStrings (const std::vector<std::string>& strings)
{
    Array a;
    a.reserve (strings.size());
    for (const auto& s : strings)
        a.emplace_back (s);
    return VantorValue (std::move (a));
}

const VantorValue* VantorValue::find (const std::string& key) const
{
    if (! is (Kind::map))
        return nullptr;
    const auto& m = asMap();
    auto it = m.find (key);
    // A key that holds nil gives a pointer to a nil value, unlike a missing key. The pointer is
    // good only as long as the map keeps that member.
    return it == m.end() ? nullptr : &it->second;
}

const char* vantorKindName (VantorValue::Kind kind) noexcept
{
    switch (kind)
    {
        case VantorValue::Kind::nil:     return "nil";
        case VantorValue::Kind::boolean: return "bool";
        case VantorValue::Kind::integer: return "integer";
        case VantorValue::Kind::float32: return "float32";
        case VantorValue::Kind::float64: return "float64";
        case VantorValue::Kind::string:  return "string";
        case VantorValue::Kind::bytes:   return "bytes";
        case VantorValue::Kind::array:   return "array";
        case VantorValue::Kind::map:     return "map";
    }
    // Reached only by a number outside the enumeration.
    return "?";
}

std::string VantorKindSet::describe() const
{
    std::string out;
    // Relies on map being the last kind. Names come out in Kind's order, so a set built from
    // string and nil reads "nil, string".
    for (unsigned i = 0; i <= static_cast<unsigned> (VantorValue::Kind::map); ++i)
    {
        auto k = static_cast<VantorValue::Kind> (i);
        if (contains (k))
        {
            if (! out.empty())
                out += ", ";
            out += vantorKindName (k);
        }
    }
    return out.empty() ? "nothing" : out;
}
