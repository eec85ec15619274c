#pragma once

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vantor::test
{
    /** A JACK client of the test's own that feeds signals into other clients' input ports
        and records other clients' output ports, like a patch bay with a generator and a
        recorder. The process callback only writes into storage made in the constructor. */
    class JackProbe
    {
    public:
        /** A signal per feed port: a constant (dc) plus a sine (amplitude, frequency in Hz). */
        struct Signal
        {
            float dc = 0.0f;
            float amplitude = 0.0f;
            double frequency = 0.0;
        };

        /** Opens a client on the current JACK_DEFAULT_SERVER with numFeeds output ports
            ("feed_1"...) and numRecorders input ports ("rec_1"...), each recorder holding up to
            recordCapacity samples. Check isOpen(). */
        JackProbe (int numFeeds, int numRecorders, int recordCapacity = 48000 * 10);
        ~JackProbe();

        bool isOpen() const noexcept { return client != nullptr; }
        double getSampleRate() const noexcept;
        int getBlockSize() const noexcept;
        int recorderCount() const noexcept { return (int) recorders.size(); }

        /** Message thread; takes effect at the next block. */
        void setSignal (int feed, Signal s);

        /** Connects a port of ours ("feed_1", "rec_2") with another client's port
            ("vantor-host:in_1"). Returns true on success or if already connected. */
        bool connectFeedTo (int feed, const std::string& destinationPort);
        bool connectRecorderFrom (int recorder, const std::string& sourcePort);
        void disconnectAll();
        /** Whether recorder r has any connection now (read from the client's own copy of the
            graph: no request to the server). */
        bool recorderConnected (int recorder) const;
        /** Connects any two ports; true on success or if already connected. */
        bool connectPorts (const std::string& source, const std::string& destination);
        /** Breaks a connection between any two ports. */
        bool disconnectPorts (const std::string& source, const std::string& destination);

        /** Cycles the server has missed since the probe opened: in each, a client's output may
            have been silence. */
        int xruns() const noexcept { return xrunCount.load(); }

        /** Starts a new recording from the next block; old samples are discarded. */
        void startRecording();
        /** Samples recorded so far (the same for every recorder). */
        int getNumRecorded() const noexcept { return recorded.load (std::memory_order_acquire); }
        /** Waits (pumping the JUCE message loop) until numSamples more samples have been
            recorded since the call. */
        bool waitForSamples (int numSamples, int timeoutMs = 20000);
        /** A copy of what recorder r holds, from sample start for count samples. */
        std::vector<float> recording (int recorder, int start = 0, int count = -1) const;

        /** Names of all ports of a client, in JACK's order. */
        std::vector<std::string> portsOf (const std::string& clientName, bool outputs) const;

    private:
        static int process (jack_nframes_t, void*);
        void render (jack_nframes_t);

        jack_client_t* client = nullptr;
        std::vector<jack_port_t*> feeds, recorders;
        struct SignalState { std::atomic<float> dc { 0 }, amplitude { 0 }; std::atomic<double> frequency { 0 }; double phase = 0; };
        std::unique_ptr<SignalState[]> signals;
        std::vector<std::vector<float>> storage;
        std::atomic<int> recorded { 0 };
        std::atomic<int> xrunCount { 0 };
        std::atomic<bool> recording_ { false };
        std::atomic<bool> restart { false };
    };

    /** Level helpers for recorded audio. */
    float rms (const std::vector<float>&, int start = 0, int count = -1);
    float peak (const std::vector<float>&, int start = 0, int count = -1);
    /** Rising zero crossings a second over count samples from start: a clean sine's frequency. */
    double frequencyByZeroCrossings (const std::vector<float>&, double sampleRate, int start = 0, int count = -1);
    /** Index of the first sample whose magnitude exceeds threshold, or -1. */
    int firstAbove (const std::vector<float>&, float threshold);
}
