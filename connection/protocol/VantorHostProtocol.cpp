// The typed halves of the two protocols. The exported side relies on the connection having
// checked every message against the interface before delivery, so the conversions below
// cannot meet a wrong kind; they still go through checked accessors.

#include "VantorHostProtocol.h"
#include "VantorHostMessages.h"

#include <atomic>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace
{
    using Arg = VantorInterface::Argument;
    using E = VantorHostEngineXPC;
    using C = VantorHostClientXPC;
    using EN = VantorHostEngineXPC::Names;
    using CN = VantorHostClientXPC::Names;

    // The parameter types of a method come from its member pointer; a request's last one is
    // its reply callback.
    template <auto method>
    using MethodOf = VantorMessageMethod<decltype (method)>;

    // The index count - 1 picks the last parameter: loadPluginWithPath takes (std::string, Reply),
    // so count is 2 and index 1 yields Reply. This holds only for requests. On pushAudioInput it
    // would name the double sample rate, and on a method without parameters the index would wrap
    // around and fail to compile.
    template <auto method>
    using ReplyOf = std::tuple_element_t<MethodOf<method>::count - 1, typename MethodOf<method>::All>;

    template <typename Types, std::size_t... i>
    std::vector<Arg> describeEach (std::index_sequence<i...>)
    {
        // One description per index in i, in parameter order. Types is given by the caller while i
        // is deduced from the sequence, and an empty sequence gives an empty list.
        return { VantorMessageValue<std::tuple_element_t<i, Types>>::argument()... };
    }

    template <auto method>
    VantorInterface::Message describeRequest (const char* name)
    {
        using M = MethodOf<method>;
        // The sequence stops one short so that the callback is not described as an argument. For
        // resizeEditorWithWidth count is 3, which leaves indices 0 and 1, two float64 arguments;
        // its Reply has no arguments, so the reply list is empty. The true marks a message that is
        // answered.
        return { name, describeEach<typename M::All> (std::make_index_sequence<M::count - 1>()), true,
                 VantorMessageReply<ReplyOf<method>>::describe() };
    }

    template <auto method>
    VantorInterface::Message describeOneWay (const char* name)
    {
        using M = MethodOf<method>;
        // Without a callback at the end, all parameters are described, and false goes with an
        // empty reply list.
        return { name, describeEach<typename M::All> (std::make_index_sequence<M::count>()), false, {} };
    }

    //==============================================================================
    /** The reply callback handed to the exported object: sends its arguments as the reply. */
    template <typename... A>
    std::function<void (A...)> replySender (const VantorReply& r, std::tuple<A...>*)
    {
        // The tuple pointer exists only to deduce A and is never read. The reply handle is
        // captured by copy because the receiver may keep this callback and call it long after
        // deliver has returned.
        return [r] (A... a) { r.send ({ VantorMessageValue<A>::encode (std::move (a))... }); };
    }

    /** Calls the exported object's method with the decoded arguments (the connection has
        checked their kinds) and, for a request, a callback that sends the reply. */
    template <auto method, bool request, std::size_t... i>
    void deliver (typename MethodOf<method>::Class& object, VantorValueList& a, VantorReply& r, std::index_sequence<i...>)
    {
        using All = typename MethodOf<method>::All;

        // The indices i cover only the values on the wire, so a must hold at least that many; the
        // interface check before delivery guarantees it. Each element is decoded once and on its
        // own, so the unspecified evaluation order of the arguments does not matter.
        if constexpr (request)
            (object.*method) (VantorMessageValue<std::tuple_element_t<i, All>>::decode (a[i])...,
                              replySender (r, static_cast<typename VantorMessageReply<ReplyOf<method>>::Arguments*> (nullptr)));
        else
            (object.*method) (VantorMessageValue<std::tuple_element_t<i, All>>::decode (a[i])...);
    }

    // A plain function pointer is enough because the method is a template argument and nothing is
    // captured. Handlers of methods with different signatures thereby share one type and fit in
    // one map.
    template <typename Object>
    using Handler = void (*) (Object&, VantorValueList&, VantorReply&);

    template <auto method, bool request>
    std::pair<std::string, Handler<typename MethodOf<method>::Class>> handler (const char* name)
    {
        return { name, [] (typename MethodOf<method>::Class& o, VantorValueList& a, VantorReply& r)
        {
            // A request's callback is not among the wire values, so one is subtracted. A request
            // registered as one-way would not compile, since VantorMessageValue has no form for a
            // callback type.
            deliver<method, request> (o, a, r, std::make_index_sequence<MethodOf<method>::count - (request ? 1 : 0)>());
        } };
    }

    /** Delivers each message to the method of its name. */
    template <typename Object>
    class Export final : public VantorExportedObject
    {
    public:
        // The map is held by reference and must outlive this object; exportEngine and exportClient
        // pass function-local statics.
        Export (std::shared_ptr<Object> o, const std::unordered_map<std::string, Handler<Object>>& h)
            : object (std::move (o)), handlers (h) {}

        void receive (const VantorInterface::Message& message, VantorValueList args, VantorReply reply) override
        {
            // A name without a handler calls nothing, and no reply is sent from here. The object
            // is dereferenced unchecked, so an export needs a non-null implementation.
            if (auto it = handlers.find (message.name); it != handlers.end())
                it->second (*object, args, reply);
        }

    private:
        std::shared_ptr<Object> object;
        const std::unordered_map<std::string, Handler<Object>>& handlers;
    };

    const std::unordered_map<std::string, Handler<E>>& engineHandlers()
    {
        #define VANTOR_REQUEST_HANDLER(method, name, ...) handler<&E::method, true> (EN::name),
        #define VANTOR_ONE_WAY_HANDLER(method, name, ...) handler<&E::method, false> (EN::name),
        // Built on the first call, which C++ makes thread-safe, and constant afterwards, so all
        // exports can share it. Each table entry expands to one element with its own trailing
        // comma, which lets the two tables follow each other in one list.
        static const std::unordered_map<std::string, Handler<E>> handlers {
            VANTOR_HOST_REQUESTS (VANTOR_REQUEST_HANDLER)
            VANTOR_HOST_ONE_WAY_REQUESTS (VANTOR_ONE_WAY_HANDLER)
        };
        #undef VANTOR_REQUEST_HANDLER
        #undef VANTOR_ONE_WAY_HANDLER
        return handlers;
    }

    const std::unordered_map<std::string, Handler<C>>& clientHandlers()
    {
        #define VANTOR_NOTIFICATION_HANDLER(method, name, ...) handler<&C::method, false> (CN::name),
        static const std::unordered_map<std::string, Handler<C>> handlers { VANTOR_HOST_NOTIFICATIONS (VANTOR_NOTIFICATION_HANDLER) };
        #undef VANTOR_NOTIFICATION_HANDLER
        return handlers;
    }

    //==============================================================================
    /** The proxy's side of a reply: decodes its arguments (checked by the connection) for the
        caller's callback. */
    template <typename... A>
    VantorConnection::ReplyHandler replyHandler (std::function<void (A...)> r)
    {
        return [r = std::move (r)] (VantorValueList a)
        {
            // A caller that passed no callback simply loses the reply. The lambda is called at
            // once and serves only to obtain the indices i beside the types A; for a reply without
            // arguments it becomes r().
            if (r)
                [&]<std::size_t... i> (std::index_sequence<i...>) { r (VantorMessageValue<A>::decode (a[i])...); }
                    (std::index_sequence_for<A...>());
        };
    }

    class EngineProxy final : public VantorHostEngineXPC
    {
    public:
        EngineProxy (std::shared_ptr<VantorConnection> c, VantorConnection::ErrorHandler e, std::shared_ptr<std::atomic<bool>> lossReported)
            : connection (std::move (c)), onError (std::move (e))
        {
            // Proxies given the same flag report a loss once between them; without one, this proxy
            // counts alone. Nothing here clears the flag, so reporting a later loss is up to
            // whoever shares it.
            if (lossReported == nullptr)
                lossReported = std::make_shared<std::atomic<bool>> (false);

            // A host streams many pushes a second: after the connection is lost, each would
            // otherwise report the same loss again.
            onPushError = [onError = onError, lossReported] (const VantorConnectionError& e)
            {
                const bool loss = e.code == VantorConnectionError::Code::notConnected || e.code == VantorConnectionError::Code::connectionLost;

                // exchange returns the old value: the first loss gets false and is reported, the
                // next gets true and is dropped, even when two threads arrive together. Other
                // errors never touch the flag and are always passed on. Requests use onError
                // directly, so their losses are neither filtered nor recorded.
                if (onError && ! (loss && lossReported->exchange (true)))
                    onError (e);
            };
        }

        // The comma before the reply appears only when the entry has parameters, so bootWithReply
        // becomes a method taking just its Reply.
        #define VANTOR_PROXY_REQUEST(method, name, R, clientForm, serverSide, ...) \
            void method (VANTOR_MESSAGE_PARAMETERS (__VA_ARGS__) __VA_OPT__ (,) R reply) override \
            { \
                connection->sendRequest (EN::name, { VANTOR_MESSAGE_VALUES (__VA_ARGS__) }, replyHandler (std::move (reply)), onError); \
            }
        // A pure virtual missing from the table leaves this class abstract. One with a default
        // body would still compile, and the proxy would then answer locally, for example with "no
        // plug-in is loaded", without sending anything.
        VANTOR_HOST_REQUESTS (VANTOR_PROXY_REQUEST)
        #undef VANTOR_PROXY_REQUEST

        void pushAudioInput (VantorValue::Bytes frames, double sampleRate) override
        {
            // Filled by hand rather than from a braced list, whose elements are const and could
            // only be copied. The order must match the interface: frames, then sample rate.
            VantorValueList args;
            args.reserve (2);
            args.emplace_back (std::move (frames));
            args.emplace_back (sampleRate);
            connection->sendOneWay (EN::pushAudioInput, std::move (args), onPushError);
        }

    private:
        std::shared_ptr<VantorConnection> connection;
        VantorConnection::ErrorHandler onError, onPushError;
    };

    //==============================================================================
    class ClientProxy final : public VantorHostClientXPC
    {
    public:
        ClientProxy (std::shared_ptr<VantorConnection> c, VantorConnection::ErrorHandler e)
            : connection (std::move (c)), onError (std::move (e)) {}

        // Notifications have no reply, so onError is the only way a failed send is reported, and
        // repeated losses are not filtered as they are for pushes.
        #define VANTOR_PROXY_NOTIFICATION(method, name, ...) \
            void method (VANTOR_MESSAGE_PARAMETERS (__VA_ARGS__)) override \
            { \
                connection->sendOneWay (CN::name, { VANTOR_MESSAGE_VALUES (__VA_ARGS__) }, onError); \
            }
        VANTOR_HOST_NOTIFICATIONS (VANTOR_PROXY_NOTIFICATION)
        #undef VANTOR_PROXY_NOTIFICATION

    private:
        std::shared_ptr<VantorConnection> connection;
        VantorConnection::ErrorHandler onError;
    };
}

namespace VantorHostProtocol
{
    VantorInterface engineInterface()
    {
        VantorInterface i ("VantorHostEngineXPC");
        // Descriptions, handlers and proxies take their names from the same table entry, so a
        // message described here also has a handler under the same text.
        #define VANTOR_DESCRIBE_REQUEST(method, name, ...) i.addMessage (describeRequest<&E::method> (EN::name));
        #define VANTOR_DESCRIBE_ONE_WAY(method, name, ...) i.addMessage (describeOneWay<&E::method> (EN::name));
        VANTOR_HOST_REQUESTS (VANTOR_DESCRIBE_REQUEST)
        VANTOR_HOST_ONE_WAY_REQUESTS (VANTOR_DESCRIBE_ONE_WAY)
        #undef VANTOR_DESCRIBE_REQUEST
        #undef VANTOR_DESCRIBE_ONE_WAY
        return i;
    }

    VantorInterface clientInterface()
    {
        VantorInterface i ("VantorHostClientXPC");
        #define VANTOR_DESCRIBE_NOTIFICATION(method, name, ...) i.addMessage (describeOneWay<&C::method> (CN::name));
        VANTOR_HOST_NOTIFICATIONS (VANTOR_DESCRIBE_NOTIFICATION)
        #undef VANTOR_DESCRIBE_NOTIFICATION
        return i;
    }

    std::shared_ptr<VantorExportedObject> exportEngine (std::shared_ptr<VantorHostEngineXPC> engine)
    {
        return std::make_shared<Export<E>> (std::move (engine), engineHandlers());
    }

    std::shared_ptr<VantorExportedObject> exportClient (std::shared_ptr<VantorHostClientXPC> client)
    {
        return std::make_shared<Export<C>> (std::move (client), clientHandlers());
    }

    std::shared_ptr<VantorHostEngineXPC> engineProxy (std::shared_ptr<VantorConnection> c, VantorConnection::ErrorHandler e,
                                                      std::shared_ptr<std::atomic<bool>> lossReported)
    {
        return std::make_shared<EngineProxy> (std::move (c), std::move (e), std::move (lossReported));
    }

    std::shared_ptr<VantorHostClientXPC> clientProxy (std::shared_ptr<VantorConnection> c, VantorConnection::ErrorHandler e)
    {
        return std::make_shared<ClientProxy> (std::move (c), std::move (e));
    }
}
