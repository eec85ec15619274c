#pragma once

// Every message of the two protocols, listed once. Internal: never installed, and only .cpp
// files and the extension's and tests' own headers include it.
//
// From these lists are made: the interface descriptions, the exported objects' dispatch and
// the proxies (VantorHostProtocol.cpp), the blocking forms of VantorHostClient and
// VantorHostSession, the extension's endpoint (VantorHostServer) and the engine's request
// handlers it forwards to (VantorHostEngine), and the tests' notification recorder. The
// public classes VantorHostEngineXPC and VantorHostClientXPC stay written out for host
// developers to read; a proxy's `override` fails to compile when an entry and its virtual
// disagree.
//
// A request's entry: its method on VantorHostEngineXPC, its name in
// VantorHostEngineXPC::Names (which is also the name of its blocking form), its reply type
// (an alias in VantorHostEngineXPC), who writes the client's blocking form (generated, or
// byHand in VantorHostClient.cpp), where the extension answers it (engine: a unit on the main
// thread calling the same-named VantorHostEngine method; endpoint: VantorHostServer itself),
// then its parameters as (type, name).

#include "VantorInterface.h"
#include "VantorValue.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#define VANTOR_HOST_REQUESTS(REQUEST) \
    REQUEST (bootWithReply,                         boot,                        Reply,             byHand,    engine) \
    REQUEST (loadPluginWithPath,                    loadPlugin,                  Reply,             generated, engine,   (std::string, path)) \
    REQUEST (unloadPluginWithReply,                 unloadPlugin,                Reply,             generated, engine) \
    REQUEST (selectInputDevice,                     selectInputDevice,           ErrorTextReply,    generated, engine,   (std::string, name)) \
    REQUEST (selectOutputDevice,                    selectOutputDevice,          ErrorTextReply,    generated, engine,   (std::string, name)) \
    REQUEST (selectInputPair,                       selectInputPair,             Reply,             generated, engine,   (std::int64_t, pairIndex)) \
    REQUEST (selectOutputPair,                      selectOutputPair,            Reply,             generated, engine,   (std::int64_t, pairIndex)) \
    REQUEST (setMasterGain,                         setMasterGain,               Reply,             generated, engine,   (float, gain)) \
    REQUEST (setMuted,                              setMuted,                    Reply,             generated, engine,   (bool, muted)) \
    REQUEST (setInputMonitoring,                    setInputMonitoring,          Reply,             generated, engine,   (bool, enabled)) \
    REQUEST (setMidiInputDevices,                   setMidiInputDevices,         Reply,             generated, engine,   (std::vector<std::string>, deviceNames)) \
    REQUEST (resizeEditorWithWidth,                 resizeEditor,                Reply,             generated, engine,   (double, width), (double, height)) \
    REQUEST (fetchDeviceInventoryWithReply,         fetchDeviceInventory,        InventoryReply,    generated, engine) \
    REQUEST (fetchParametersWithReply,              fetchParameters,             ParametersReply,   generated, engine) \
    REQUEST (capturePluginStateWithReply,           capturePluginState,          StateReply,        generated, engine) \
    REQUEST (applyPluginState,                      applyPluginState,            AppliedReply,      generated, engine,   (VantorValue::Bytes, state)) \
    REQUEST (fetchEngineStatsWithReply,             fetchEngineStats,            InventoryReply,    generated, endpoint) \
    REQUEST (setPluginParameterAtIndex,             setPluginParameter,          ParameterSetReply, generated, engine,   (std::int64_t, index), (double, value)) \
    REQUEST (findPluginParameterValueAtIndex,       findPluginParameterValue,    ParameterSetReply, generated, engine,   (std::int64_t, index), (std::string, text)) \
    REQUEST (subscribeToParameterChangesWithReply,  subscribeToParameterChanges, Reply,             generated, endpoint) \
    REQUEST (fetchPluginPresetsWithReply,           fetchPluginPresets,          ParametersReply,   generated, engine) \
    REQUEST (loadPluginPresetWithName,              loadPluginPreset,            ErrorTextReply,    generated, engine,   (std::string, name)) \
    REQUEST (openSharedAudioInputWithReply,         openSharedAudioInput,        InventoryReply,    generated, endpoint)

// One-way requests: described and dispatched from here; their senders and receivers are
// written by hand (the push is paced, dropped during a recovery, and runs off the main thread).
#define VANTOR_HOST_ONE_WAY_REQUESTS(MESSAGE) \
    MESSAGE (pushAudioInput, pushAudioInput, (VantorValue::Bytes, frames), (double, sampleRate))

// The notifications: method on VantorHostClientXPC, name in VantorHostClientXPC::Names, parameters.
#define VANTOR_HOST_NOTIFICATIONS(MESSAGE) \
    MESSAGE (engineBooted,                  engineBooted) \
    MESSAGE (loadCompletedWithName,         loadCompleted,          (std::optional<std::string>, name), \
             (double, editorWidth), (double, editorHeight), (bool, resizable), \
             (double, minWidth), (double, minHeight), (double, maxWidth), (double, maxHeight), \
             (std::optional<std::string>, error)) \
    MESSAGE (editorSizeChangedWithWidth,    editorSizeChanged,      (double, width), (double, height)) \
    MESSAGE (deviceListChanged,             deviceListChanged) \
    MESSAGE (pluginParameterChangedAtIndex, pluginParameterChanged, (std::int64_t, index), (double, value))

//==============================================================================
// Parameter lists from the (type, name) pairs of an entry.

/** `type name, ...` as the virtual declares them. */
#define VANTOR_MESSAGE_PARAMETERS(...) VANTOR_MESSAGE_FOR_EACH (VANTOR_MESSAGE_PARAMETER, __VA_ARGS__)
/** `const type& name, ...` for class types, `type name` for scalars: the blocking forms' parameters. */
#define VANTOR_MESSAGE_INPUT_PARAMETERS(...) VANTOR_MESSAGE_FOR_EACH (VANTOR_MESSAGE_INPUT_PARAMETER, __VA_ARGS__)
/** `name, ...` */
#define VANTOR_MESSAGE_ARGUMENTS(...) VANTOR_MESSAGE_FOR_EACH (VANTOR_MESSAGE_ARGUMENT, __VA_ARGS__)
/** `std::move (name), ...` */
#define VANTOR_MESSAGE_MOVED_ARGUMENTS(...) VANTOR_MESSAGE_FOR_EACH (VANTOR_MESSAGE_MOVED_ARGUMENT, __VA_ARGS__)
/** `VantorMessageValue<type>::encode (name), ...`: copies of the values as they go on the wire. */
#define VANTOR_MESSAGE_COPIED_VALUES(...) VANTOR_MESSAGE_FOR_EACH (VANTOR_MESSAGE_COPIED_VALUE, __VA_ARGS__)
/** `name = std::move (name), ...` for a lambda's captures. */
#define VANTOR_MESSAGE_CAPTURES(...) VANTOR_MESSAGE_FOR_EACH (VANTOR_MESSAGE_CAPTURE, __VA_ARGS__)
/** `VantorMessageValue<type>::encode (std::move (name)), ...`: the values as they go on the wire. */
#define VANTOR_MESSAGE_VALUES(...) VANTOR_MESSAGE_FOR_EACH (VANTOR_MESSAGE_VALUE, __VA_ARGS__)

/** Expands its argument only when a column reads `generated` or `engine`. */
#define VANTOR_MESSAGE_IF_generated(...) __VA_ARGS__
#define VANTOR_MESSAGE_IF_byHand(...)
#define VANTOR_MESSAGE_IF_engine(...) __VA_ARGS__
#define VANTOR_MESSAGE_IF_endpoint(...)

#define VANTOR_MESSAGE_PARAMETER(type, name) type name
#define VANTOR_MESSAGE_INPUT_PARAMETER(type, name) VantorMessageInput<type> name
#define VANTOR_MESSAGE_ARGUMENT(type, name) name
#define VANTOR_MESSAGE_MOVED_ARGUMENT(type, name) std::move (name)
#define VANTOR_MESSAGE_CAPTURE(type, name) name = std::move (name)
#define VANTOR_MESSAGE_VALUE(type, name) VantorMessageValue<type>::encode (std::move (name))
#define VANTOR_MESSAGE_COPIED_VALUE(type, name) VantorMessageValue<type>::encode (name)

// F applied to each (type, name) pair, comma-separated; the deferred step lets it repeat.
#define VANTOR_MESSAGE_FOR_EACH(F, ...) __VA_OPT__ (VANTOR_MESSAGE_EXPAND (VANTOR_MESSAGE_FOR_EACH_STEP (F, __VA_ARGS__)))
#define VANTOR_MESSAGE_FOR_EACH_STEP(F, pair, ...) F pair __VA_OPT__ (, VANTOR_MESSAGE_FOR_EACH_AGAIN VANTOR_MESSAGE_PARENS (F, __VA_ARGS__))
#define VANTOR_MESSAGE_FOR_EACH_AGAIN() VANTOR_MESSAGE_FOR_EACH_STEP
#define VANTOR_MESSAGE_PARENS ()
#define VANTOR_MESSAGE_EXPAND(...) VANTOR_MESSAGE_EXPAND3 (VANTOR_MESSAGE_EXPAND3 (VANTOR_MESSAGE_EXPAND3 (__VA_ARGS__)))
#define VANTOR_MESSAGE_EXPAND3(...) VANTOR_MESSAGE_EXPAND1 (VANTOR_MESSAGE_EXPAND1 (VANTOR_MESSAGE_EXPAND1 (__VA_ARGS__)))
#define VANTOR_MESSAGE_EXPAND1(...) __VA_ARGS__

//==============================================================================
/** How a blocking form takes a parameter: class types by reference, scalars by value. */
template <typename T>
using VantorMessageInput = std::conditional_t<std::is_scalar_v<T>, T, const T&>;

/** One C++ type as it crosses the connection: its description, and its conversion to and from
    a value. The receiver has checked the kinds before decode runs. */
template <typename T>
struct VantorMessageValue;

namespace VantorMessageValueDetail
{
    using Argument = VantorInterface::Argument;
    using Kind = VantorValue::Kind;

    template <typename T, Kind kind, auto take>
    struct Plain
    {
        static Argument argument() { return Argument::of (kind); }
        static VantorValue encode (T v) { return VantorValue (std::move (v)); }
        static T decode (VantorValue& v) { return (v.*take)(); }
    };

    template <typename T, Kind kind, auto take>
    struct Optional
    {
        static Argument argument() { return Argument::nullable (kind); }
        static VantorValue encode (std::optional<T> v) { return VantorValue::fromOptional (std::move (v)); }
        static std::optional<T> decode (VantorValue& v) { return v.is (Kind::nil) ? std::nullopt : std::optional<T> ((v.*take)()); }
    };
}

template <> struct VantorMessageValue<bool>               : VantorMessageValueDetail::Plain<bool, VantorValue::Kind::boolean, &VantorValue::asBool> {};
template <> struct VantorMessageValue<std::int64_t>       : VantorMessageValueDetail::Plain<std::int64_t, VantorValue::Kind::integer, &VantorValue::asInteger> {};
template <> struct VantorMessageValue<float>              : VantorMessageValueDetail::Plain<float, VantorValue::Kind::float32, &VantorValue::asFloat> {};
template <> struct VantorMessageValue<double>             : VantorMessageValueDetail::Plain<double, VantorValue::Kind::float64, &VantorValue::asDouble> {};
template <> struct VantorMessageValue<std::string>        : VantorMessageValueDetail::Plain<std::string, VantorValue::Kind::string, &VantorValue::takeString> {};
template <> struct VantorMessageValue<VantorValue::Bytes> : VantorMessageValueDetail::Plain<VantorValue::Bytes, VantorValue::Kind::bytes, &VantorValue::takeBytes> {};
template <> struct VantorMessageValue<VantorValue::Map>   : VantorMessageValueDetail::Plain<VantorValue::Map, VantorValue::Kind::map, &VantorValue::takeMap> {};     // members per XPCSupport
template <> struct VantorMessageValue<VantorValue::Array> : VantorMessageValueDetail::Plain<VantorValue::Array, VantorValue::Kind::array, &VantorValue::takeArray> {}; // members per XPCSupport

template <> struct VantorMessageValue<std::optional<std::string>>
    : VantorMessageValueDetail::Optional<std::string, VantorValue::Kind::string, &VantorValue::takeString> {};
template <> struct VantorMessageValue<std::optional<VantorValue::Bytes>>
    : VantorMessageValueDetail::Optional<VantorValue::Bytes, VantorValue::Kind::bytes, &VantorValue::takeBytes> {};

template <>
struct VantorMessageValue<std::vector<std::string>>
{
    static VantorInterface::Argument argument() { return VantorInterface::Argument::listOf (VantorValue::Kind::string); }
    static VantorValue encode (const std::vector<std::string>& v) { return VantorValue::fromStrings (v); }

    static std::vector<std::string> decode (VantorValue& v)
    {
        std::vector<std::string> strings;
        for (auto& s : std::get<VantorValue::Array> (v.data))
            strings.push_back (s.takeString());
        return strings;
    }
};

//==============================================================================
/** The parameter types of a protocol method, from its member pointer. */
template <typename Method>
struct VantorMessageMethod;

template <typename Object, typename... Parameters>
struct VantorMessageMethod<void (Object::*) (Parameters...)>
{
    using Class = Object;
    using All = std::tuple<Parameters...>;
    static constexpr std::size_t count = sizeof... (Parameters);
};

/** A reply callback's argument types (std::function<void (A...)>). */
template <typename Reply>
struct VantorMessageReply;

template <typename... A>
struct VantorMessageReply<std::function<void (A...)>>
{
    using Arguments = std::tuple<A...>;
    static std::vector<VantorInterface::Argument> describe() { return { VantorMessageValue<A>::argument()... }; }
};

/** Whether a reply is one map or one array, whose members the collection rule admits. */
template <typename Reply>
constexpr bool vantorMessageRepliesWithCollection = std::is_same_v<typename VantorMessageReply<Reply>::Arguments, std::tuple<VantorValue::Map>>
                                                 || std::is_same_v<typename VantorMessageReply<Reply>::Arguments, std::tuple<VantorValue::Array>>;

/** What a blocking form answers for a reply: Done for a reply without arguments, else its one argument. */
template <typename Reply, typename Done>
using VantorMessageReplyValue = std::tuple_element_t<0, decltype (std::tuple_cat (
    std::declval<typename VantorMessageReply<Reply>::Arguments>(), std::declval<std::tuple<Done>>()))>;

/** The reply callback a request takes, from one that takes the blocking value (Done for a
    reply without arguments). */
template <typename Reply, typename Value>
Reply vantorMessageReplyTo (std::function<void (Value)> done)
{
    if constexpr (std::tuple_size_v<typename VantorMessageReply<Reply>::Arguments> == 0)
        return [done = std::move (done)] { done (Value {}); };
    else
        return done;
}
