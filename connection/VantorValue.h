#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

/** One value as it crosses the connection: the kinds MessagePack carries that the protocols use.

    Maps have string keys only. A value owns everything below it; copies are deep.
    Any thread may use a value that it owns.
*/
class VantorValue
{
public:
    enum class Kind { nil, boolean, integer, float32, float64, string, bytes, array, map };

    using Bytes = std::vector<std::uint8_t>;
    using Array = std::vector<VantorValue>;
    using Map = std::map<std::string, VantorValue>;

    VantorValue() = default;
    VantorValue (std::nullptr_t) {}
    VantorValue (bool b) : data (b) {}
    VantorValue (std::int64_t i) : data (i) {}
    VantorValue (int i) : data (static_cast<std::int64_t> (i)) {}
    VantorValue (float f) : data (f) {}
    VantorValue (double d) : data (d) {}
    VantorValue (std::string s) : data (std::move (s)) {}
    VantorValue (const char* s) : data (std::string (s)) {}
    VantorValue (Bytes b) : data (std::move (b)) {}
    VantorValue (Array a) : data (std::move (a)) {}
    VantorValue (Map m) : data (std::move (m)) {}

    /** nil when the optional is empty. */
    static VantorValue fromOptional (std::optional<std::string> s);
    static VantorValue fromOptional (std::optional<Bytes> b);
    static VantorValue fromStrings (const std::vector<std::string>& strings);

    Kind kind() const noexcept { return static_cast<Kind> (data.index()); }
    bool is (Kind k) const noexcept { return kind() == k; }

    /** The held value; the caller has checked the kind (asserts otherwise). */
    bool asBool() const { return std::get<bool> (data); }
    std::int64_t asInteger() const { return std::get<std::int64_t> (data); }
    float asFloat() const { return std::get<float> (data); }
    double asDouble() const { return std::get<double> (data); }
    const std::string& asString() const { return std::get<std::string> (data); }
    const Bytes& asBytes() const { return std::get<Bytes> (data); }
    const Array& asArray() const { return std::get<Array> (data); }
    const Map& asMap() const { return std::get<Map> (data); }

    /** Moves the held value out; the caller has checked the kind. */
    std::string takeString() { return std::move (std::get<std::string> (data)); }
    Bytes takeBytes() { return std::move (std::get<Bytes> (data)); }
    Array takeArray() { return std::move (std::get<Array> (data)); }
    Map takeMap() { return std::move (std::get<Map> (data)); }

    /** Member lookup for maps: nullptr when this is not a map or has no such key. */
    const VantorValue* find (const std::string& key) const;

    bool operator== (const VantorValue& other) const { return data == other.data; }
    bool operator!= (const VantorValue& other) const { return ! (*this == other); }

    // Alternatives are in Kind's order.
    std::variant<std::monostate, bool, std::int64_t, float, double, std::string, Bytes, Array, Map> data;
};

using VantorValueList = std::vector<VantorValue>;

/** Lower-case name of a kind for error texts ("bytes", "float32"). */
const char* vantorKindName (VantorValue::Kind kind) noexcept;

/** A set of kinds, as one bit per kind. */
class VantorKindSet
{
public:
    constexpr VantorKindSet() = default;
    constexpr VantorKindSet (std::initializer_list<VantorValue::Kind> kinds)
    {
        for (auto k : kinds)
            bits |= bit (k);
    }

    constexpr bool contains (VantorValue::Kind k) const noexcept { return (bits & bit (k)) != 0; }
    constexpr bool empty() const noexcept { return bits == 0; }
    constexpr bool operator== (const VantorKindSet&) const = default;

    /** Kinds joined by ", " for error texts. */
    std::string describe() const;

private:
    static constexpr unsigned bit (VantorValue::Kind k) { return 1u << static_cast<unsigned> (k); }
    unsigned bits = 0;
};
