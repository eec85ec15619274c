#pragma once

// Shared pieces of the connection tests: a temporary socket directory, an extension end that
// exports a recording engine, a raw peer for bytes no well-behaved peer sends. The notification
// recorder and the polling wait are the shared test support's.

#include "VantorConnection.h"
#include "VantorConnectionLog.h"
#include "VantorHostClient.h"
#include "VantorHostMessages.h"
#include "VantorHostProtocol.h"
#include "VantorHostXPCSupport.h"
#include "VantorListener.h"

#include "NotificationRecorder.h"
#include "Polling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** Readable values in test failures. */
void PrintTo (const VantorValue& v, std::ostream* os);

namespace vantor::test
{
    /** A fresh directory under /tmp, removed with everything in it at the end. */
    class TempDir
    {
    public:
        TempDir();
        ~TempDir();
        const std::string& path() const { return dir; }
        std::string socketPath() const { return dir + "/run/extension.sock"; }

    private:
        std::string dir;
    };

    /** Every line written to the connection log while it exists. */
    class LogLines
    {
    public:
        LogLines();
        ~LogLines();
        std::vector<std::string> lines() const;
        bool contains (const std::string& text) const;
        bool waitFor (const std::string& text) const;
        std::size_t count() const;

    private:
        mutable std::mutex lock;
        std::vector<std::string> all;
    };

    /** Whether two member pointers name the same method (of any types). */
    template <auto a, auto b>
    constexpr bool isMethod = false;
    template <auto a>
    constexpr bool isMethod<a, a> = true;

    /** An engine that records each request with its arguments and answers at once with the
        values set below. Any thread. */
    class RecordingEngine : public VantorHostEngineXPC, public CallRecorder
    {
    public:
        // What the answers hold; set from the test thread, read on the delivery thread.
        void setDeviceError (std::optional<std::string> e) { std::lock_guard<std::mutex> l (lock); deviceError = std::move (e); }
        void setInventory (VantorValue::Map m) { std::lock_guard<std::mutex> l (lock); inventory = std::move (m); }
        void setParameters (VantorValue::Array a) { std::lock_guard<std::mutex> l (lock); parameters = std::move (a); }
        void setState (std::optional<VantorValue::Bytes> s) { std::lock_guard<std::mutex> l (lock); state = std::move (s); }

        // Every request of the message list: recorded with its wire values, then answered.
        #define VANTOR_RECORDED_REQUEST(method, name, R, clientForm, serverSide, ...) \
            void method (VANTOR_MESSAGE_PARAMETERS (__VA_ARGS__) __VA_OPT__ (,) R reply) override \
            { \
                record (Names::name, { VANTOR_MESSAGE_COPIED_VALUES (__VA_ARGS__) }); \
                answer<&VantorHostEngineXPC::method> (reply __VA_OPT__ (,) VANTOR_MESSAGE_ARGUMENTS (__VA_ARGS__)); \
            }
        VANTOR_HOST_REQUESTS (VANTOR_RECORDED_REQUEST)
        #undef VANTOR_RECORDED_REQUEST

        void pushAudioInput (VantorValue::Bytes f, double rate) override { record (Names::pushAudioInput, { std::move (f), rate }); }

    private:
        /** The values set above; a state is applied when it is not empty; otherwise nothing,
            an empty collection or no error. */
        template <auto method, typename Reply, typename... Args>
        void answer (Reply& reply, const Args&... args)
        {
            using E = VantorHostEngineXPC;
            if constexpr (isMethod<method, &E::selectInputDevice> || isMethod<method, &E::selectOutputDevice>)
                reply (get (deviceError));
            else if constexpr (isMethod<method, &E::fetchDeviceInventoryWithReply>)
                reply (get (inventory));
            else if constexpr (isMethod<method, &E::fetchParametersWithReply>)
                reply (get (parameters));
            else if constexpr (isMethod<method, &E::capturePluginStateWithReply>)
                reply (get (state));
            else if constexpr (isMethod<method, &E::applyPluginState>)
                reply ((! args.empty() && ...));
            else if constexpr (std::is_invocable_v<Reply>)
                reply();
            else
                reply ({});
        }

        template <typename T>
        T get (const T& field) const
        {
            std::lock_guard<std::mutex> l (lock);
            return field;
        }

        mutable std::mutex lock;
        std::optional<std::string> deviceError;
        VantorValue::Map inventory;
        VantorValue::Array parameters;
        std::optional<VantorValue::Bytes> state;
    };

    using RecordingClient = NotificationRecorder;

    /** The extension's end: listens in a temporary directory and sets up every connection
        as the extension does, exporting one shared engine. */
    class ExtensionEnd
    {
    public:
        explicit ExtensionEnd (std::shared_ptr<VantorHostEngineXPC> engine, VantorConnectionOptions options = {});
        ~ExtensionEnd();

        const std::string& socketPath() const { return listener->getSocketPath(); }

        /** The client proxy of the n-th accepted connection, once it exists. */
        std::shared_ptr<VantorHostClientXPC> clientProxy (std::size_t n);
        std::shared_ptr<VantorConnection> connection (std::size_t n);
        std::size_t connectionCount() const;

        std::vector<VantorConnectionError> proxyErrors() const;

        TempDir dir;

    private:
        std::shared_ptr<VantorHostEngineXPC> engine;
        mutable std::mutex lock;
        std::vector<std::shared_ptr<VantorConnection>> connections;
        std::vector<std::shared_ptr<VantorHostClientXPC>> proxies;
        std::vector<VantorConnectionError> errors;
        std::unique_ptr<VantorListener> listener;
    };

    /** A peer that writes raw bytes to a socket and reads frames back. */
    class RawPeer
    {
    public:
        explicit RawPeer (const std::string& socketPath);
        explicit RawPeer (int connectedSocket);   // takes ownership
        ~RawPeer();

        bool isOpen() const { return fd >= 0; }
        void write (const std::string& bytes);
        void writeFrame (const std::string& body);
        void writeMessage (const VantorWireMessage& m);

        /** The next decoded message, or nothing after the time-out or at the end of the stream. */
        std::optional<VantorWireMessage> readMessage (std::chrono::milliseconds timeout = std::chrono::seconds (20));

        /** True when the peer has closed the connection (reads end of stream) within the time-out. */
        bool waitForClose (std::chrono::milliseconds timeout = std::chrono::seconds (20));

        int fd = -1;

    private:
        VantorFrameReader reader;
    };

    /** A plain connected socket (async-signal-safe calls only), or -1. */
    int connectRaw (const std::string& socketPath);

    /** MessagePack bytes of a value, for building bodies by hand. */
    std::string packed (const VantorValue& v);

    /** The 4-byte header for a body of the given length. */
    std::string header (std::uint32_t length);
}
