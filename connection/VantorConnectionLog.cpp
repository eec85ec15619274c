/*
 * Turns arbitrary text into one printable line and writes it to syslog and standard error, then to
 * the observer if one is set. Connection errors get a prefix and go through the same path. Peer
 * text uses the same escaping with an input limit, so it can be embedded in a larger message
 * first. A mutex guards the shared observer.
 */
#include "VantorConnectionLog.h"
#include "VantorValueCodec.h"

#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace
{
    std::mutex observerLock;
    std::function<void (const std::string&)> observer;

    void appendHexEscape (std::string& out, unsigned char b)
    {
        static constexpr char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 15];
    }

    /** Appends text with control characters (C0, DEL and C1) and invalid UTF-8 escaped;
        stops before the input position limit. Returns the input bytes consumed. */
    std::size_t appendEscaped (std::string& out, std::string_view text, std::size_t limit)
    {
        std::size_t i = 0;
        while (i < text.size() && i < limit)
        {
            const auto b = static_cast<unsigned char> (text[i]);
            // Backslash passes through as printable, so text that peerText has already escaped
            // stays unchanged when systemLog escapes the whole line.
            if (b >= 0x20 && b < 0x7f)
            {
                out += static_cast<char> (b);
                ++i;
                continue;
            }
            if (b == '\n') { out += "\\n"; ++i; continue; }
            if (b == '\r') { out += "\\r"; ++i; continue; }
            if (b == '\t') { out += "\\t"; ++i; continue; }

            const auto n = b < 0x80 ? 0 : VantorWire::utf8SequenceLength (text.substr (i));
            // U+0080 to U+009F are valid UTF-8, encoded as c2 80 to c2 9f, yet still control
            // characters. The second byte is read only once n == 2 has shown it exists.
            const bool c1Control = n == 2 && b == 0xc2 && static_cast<unsigned char> (text[i + 1]) < 0xa0;
            if (n == 0 || c1Control)
            {
                appendHexEscape (out, b);
                ++i;
                continue;
            }
            if (i + n > limit)
                break;   // never cut a character in two
            out.append (text.data() + i, n);
            i += n;
        }
        return i;
    }
}

namespace VantorConnectionLog
{
    void systemLog (const std::string& text)
    {
        std::string line;
        line.reserve (text.size());
        appendEscaped (line, text, text.size());

        syslog (LOG_ERR, "%s", line.c_str());
        std::fprintf (stderr, "%s\n", line.c_str());

        // Held during the observer call, so setObserver waits for a running call before replacing
        // it.
        std::lock_guard<std::mutex> l (observerLock);
        if (observer)
            observer (line);
    }

    void connectionError (const std::string& description)
    {
        systemLog ("Vantor connection error: " + description);
    }

    std::string peerText (std::string_view text)
    {
        std::string out;
        // The limit counts input bytes, so the output can be longer: 256 escape characters become
        // 1024 characters of \x1b.
        const auto used = appendEscaped (out, text, peerTextLimitBytes);
        if (used < text.size())
            out += "...[cut: " + std::to_string (text.size()) + " bytes in all]";
        return out;
    }

    void setObserver (std::function<void (const std::string&)> o)
    {
        std::lock_guard<std::mutex> l (observerLock);
        observer = std::move (o);
    }
}
