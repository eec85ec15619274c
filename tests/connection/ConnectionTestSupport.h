#pragma once

// Shared pieces of the connection tests: a temporary socket directory, an extension end that
// exports a recording engine, a raw peer for bytes no well-behaved peer sends. The notification
// recorder and the polling wait are the shared test support's.

#include "VantorConnection.h"
#include "VantorConnectionLog.h"
#include "VantorHostClient.h"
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

        void bootWithReply (Reply r) override { record ("bootWithReply:", {}); r(); }
        void loadPluginWithPath (std::string p, Reply r) override { record ("loadPluginWithPath:reply:", { p }); r(); }
        void unloadPluginWithReply (Reply r) override { record ("unloadPluginWithReply:", {}); r(); }
        void selectInputDevice (std::string n, ErrorTextReply r) override { record ("selectInputDevice:reply:", { n }); r (get (deviceError)); }
        void selectOutputDevice (std::string n, ErrorTextReply r) override { record ("selectOutputDevice:reply:", { n }); r (get (deviceError)); }
        void selectInputPair (std::int64_t i, Reply r) override { record ("selectInputPair:reply:", { i }); r(); }
        void selectOutputPair (std::int64_t i, Reply r) override { record ("selectOutputPair:reply:", { i }); r(); }
        void setMasterGain (float g, Reply r) override { record ("setMasterGain:reply:", { g }); r(); }
        void setMuted (bool m, Reply r) override { record ("setMuted:reply:", { m }); r(); }
        void setInputMonitoring (bool m, Reply r) override { record ("setInputMonitoring:reply:", { m }); r(); }
        void pushAudioInput (VantorValue::Bytes f, double rate) override { record ("pushAudioInput:sampleRate:", { std::move (f), rate }); }
        void setMidiInputDevices (std::vector<std::string> n, Reply r) override { record ("setMidiInputDevices:reply:", { VantorValue::fromStrings (n) }); r(); }
        void resizeEditorWithWidth (double w, double h, Reply r) override { record ("resizeEditorWithWidth:height:reply:", { w, h }); r(); }
        void fetchDeviceInventoryWithReply (InventoryReply r) override { record ("fetchDeviceInventoryWithReply:", {}); r (get (inventory)); }
        void fetchParametersWithReply (ParametersReply r) override { record ("fetchParametersWithReply:", {}); r (get (parameters)); }
        void capturePluginStateWithReply (StateReply r) override { record ("capturePluginStateWithReply:", {}); r (get (state)); }
        void applyPluginState (VantorValue::Bytes s, AppliedReply r) override { record ("applyPluginState:reply:", { s }); r (! s.empty()); }

    private:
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
