// What `./run compat` needs besides the extension and vantorctl:
//   list BUNDLE...           one line per plug-in of these bundles: "uri|bundle|ui types|name"
//   sine FILE SECONDS        a stereo test signal (220 Hz left, 330 Hz right, about -13 dBFS)
//   levels FILE SECONDS      "rms_left rms_right finite" of a recorded stream of that length
//   sheet OUT.png LIST       a contact sheet of screenshots; LIST has "png|caption|verdict"
//                            lines (png may be missing: an empty tile says so)
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <lilv/lilv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace
{
    // Ends in the #, so that what follows this prefix in a UI class URI is the bare class name.
    constexpr const char* uiNamespace = "http://lv2plug.in/ns/extensions/ui#";

    // Returns 2 so that main can pass a wrong call straight on as its exit status, distinct from
    // the 1 for a file that cannot be read or written.
    int usage()
    {
        std::fprintf (stderr, "usage: vantor_compat_tool list BUNDLE... | sine FILE SECONDS | levels FILE | sheet OUT.png LIST\n");
        return 2;
    }

    /** The short name of a UI class: "X11UI", "Gtk3UI"..., "external" for the external-UI
        kinds, else the URI's last part. */
    juce::String uiTypeName (const juce::String& uri)
    {
        if (uri.startsWith (uiNamespace))
            return uri.fromFirstOccurrenceOf ("#", false, false);
        if (uri.containsIgnoreCase ("external"))
            return "external";
        // Cuts after the last slash and then after the last #: "a/ui#Foo" becomes "ui#Foo" and
        // then "Foo". JUCE returns the whole text when the separator is not there.
        return uri.fromLastOccurrenceOf ("/", false, false).fromLastOccurrenceOf ("#", false, false);
    }

    // Turns the wanted paths into file URIs, has lilv load everything on its search path and
    // prints the plug-ins whose bundle is among the wanted ones. Naming a bundle only selects it,
    // so one outside the search path gives no line, and the result is still 0.
    int list (const juce::StringArray& bundles)
    {
        auto* world = lilv_world_new();
        std::set<juce::String> wanted;

        for (const auto& b : bundles)
        {
            // The trailing slash matters: lilv's bundle URIs end in one, and the lookup below
            // compares whole strings.
            const auto dir = juce::File::addTrailingSeparator (juce::File (b).getFullPathName());
            auto* uri = lilv_new_file_uri (world, nullptr, dir.toRawUTF8());
            wanted.insert (juce::String::fromUTF8 (lilv_node_as_uri (uri)));
            // The set holds a copy of the text, and the node is ours to free.
            lilv_node_free (uri);
        }

        lilv_world_load_all (world);
        const auto* plugins = lilv_world_get_all_plugins (world);

        LILV_FOREACH (plugins, i, plugins)
        {
            const auto* plugin = lilv_plugins_get (plugins, i);
            const auto bundleUri = juce::String::fromUTF8 (lilv_node_as_uri (lilv_plugin_get_bundle_uri (plugin)));

            if (wanted.count (bundleUri) == 0)
                continue;

            juce::StringArray types;
            // lilv gives null for a plug-in without UIs; types then stays empty and is printed as
            // "none".
            if (auto* uis = lilv_plugin_get_uis (plugin))
            {
                LILV_FOREACH (uis, u, uis)
                {
                    // The classes belong to the UI, so only the collection of UIs is freed below.
                    const auto* classes = lilv_ui_get_classes (lilv_uis_get (uis, u));
                    LILV_FOREACH (nodes, c, classes)
                        types.addIfNotAlreadyThere (uiTypeName (juce::String::fromUTF8 (lilv_node_as_uri (lilv_nodes_get (classes, c)))));
                }
                lilv_uis_free (uis);
            }
            // Sorted so that the joined column does not depend on the order in which lilv lists
            // the UIs.
            types.sort (true);

            // The name and the parsed path are ours to free, unlike the plug-in's URI and bundle
            // URI, which stay lilv's.
            auto* name = lilv_plugin_get_name (plugin);
            char* bundlePath = lilv_file_uri_parse (bundleUri.toRawUTF8(), nullptr);
            // A | inside the name is printed as /, so that it does not add a column. A missing
            // name leaves the last column empty.
            std::printf ("%s|%s|%s|%s\n", lilv_node_as_uri (lilv_plugin_get_uri (plugin)),
                         juce::File (juce::String::fromUTF8 (bundlePath)).getFullPathName().toRawUTF8(),
                         types.isEmpty() ? "none" : types.joinIntoString ("+").toRawUTF8(),
                         name != nullptr ? juce::String::fromUTF8 (lilv_node_as_string (name)).replace ("|", "/").toRawUTF8() : "");
            lilv_free (bundlePath);
            lilv_node_free (name);
        }

        // Comes last, because the plug-ins and their nodes live in the world.
        lilv_world_free (world);
        return 0;
    }

    int sine (const juce::File& file, double seconds)
    {
        constexpr double rate = 48000.0;
        // Cut to whole frames: 0.5 seconds give 24000.
        const auto frames = (int) (seconds * rate);
        juce::AudioBuffer<float> buffer (2, frames);

        for (int i = 0; i < frames; ++i)
        {
            // A peak of 0.3 has an RMS of 0.3 / sqrt (2), about 0.212, or -13.5 dBFS.
            buffer.setSample (0, i, 0.3f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * i / rate));
            buffer.setSample (1, i, 0.3f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * i / rate));
        }

        // JUCE opens an existing file at its end, so without this the new sound would be written
        // after the old contents.
        file.deleteFile();
        std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
        juce::WavAudioFormat wav;
        // The writer takes over the stream only if it can be made, so our pointer keeps hold of it
        // until the null check has passed. JUCE stores 32-bit WAV samples as floats.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 32, {}, 0));

        if (writer == nullptr)
        {
            std::fprintf (stderr, "cannot write %s\n", file.getFullPathName().toRawUTF8());
            return 1;
        }

        // The writer deletes the stream, so ours must let go of it or it would be deleted twice.
        // The WAV header is completed when the writer is destroyed on return.
        stream.release();
        writer->writeFromAudioSampleBuffer (buffer, 0, frames);
        return 0;
    }

    /** Measured from the first sound on for the stream's length: the recording starts with the
        silence before the stream arrives and ends with its tail. */
    int levels (const juce::File& file, double streamSeconds)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr || reader->numChannels < 2)
        {
            std::fprintf (stderr, "cannot read %s\n", file.getFullPathName().toRawUTF8());
            return 1;
        }

        juce::AudioBuffer<float> buffer (2, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);

        bool finite = true;
        int first = -1;

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto l = buffer.getSample (0, i), r = buffer.getSample (1, i);
            // Covers the whole recording, also the parts before and after the stretch whose level
            // is measured.
            finite = finite && std::isfinite (l) && std::isfinite (r);
            // The threshold is -120 dBFS. A NaN fails both comparisons and so does not mark the
            // start.
            if (first < 0 && (std::abs (l) > 1.0e-6f || std::abs (r) > 1.0e-6f))
                first = i;
        }

        double sums[2] = {};
        int count = 0;

        if (first >= 0)
        {
            // With the first sound at frame 1000, 2 seconds at 48000 Hz end at frame 97000, or
            // earlier if the recording does.
            const auto end = std::min (buffer.getNumSamples(), first + (int) (streamSeconds * reader->sampleRate));
            // A sample that is not finite adds nothing to the sum but its frame still counts, so
            // the levels remain printable numbers and the third field tells of it.
            for (int i = first; i < end; ++i, ++count)
                for (int ch = 0; ch < 2; ++ch)
                    if (const auto x = buffer.getSample (ch, i); std::isfinite (x))
                        sums[ch] += (double) x * x;
        }

        // A silent recording leaves count at 0 and gives 0 for both sides instead of a division by
        // zero.
        const auto rms = [&] (int ch) { return count > 0 ? std::sqrt (sums[ch] / count) : 0.0; };
        std::printf ("%.4f %.4f %s\n", rms (0), rms (1), finite ? "yes" : "no");
        return 0;
    }

    int sheet (const juce::File& out, const juce::File& listFile)
    {
        juce::StringArray lines;
        listFile.readLines (lines);
        // A blank line in the list would otherwise take up a tile.
        lines.removeEmptyStrings();

        if (lines.isEmpty())
        {
            std::fprintf (stderr, "nothing listed in %s\n", listFile.getFullPathName().toRawUTF8());
            return 1;
        }

        constexpr int tileW = 240, pictureH = 180, captionH = 30, gap = 6;
        const int columns = std::min (lines.size(), 8);
        // Rounded up: 10 tiles in 8 columns need (10 + 7) / 8 = 2 rows.
        const int rows = (lines.size() + columns - 1) / columns;
        juce::Image image (juce::Image::RGB, columns * (tileW + gap) + gap, rows * (pictureH + captionH + gap) + gap, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colour (0xff202020));

        for (int i = 0; i < lines.size(); ++i)
        {
            const auto fields = juce::StringArray::fromTokens (lines[i], "|", "");
            // The tile with index 9 in 8 columns is in column 1 of row 1, so x = 6 + 246 = 252 and
            // y = 6 + 216 = 222.
            const auto x = gap + (i % columns) * (tileW + gap), y = gap + (i / columns) * (pictureH + captionH + gap);
            const juce::Rectangle<int> pictureArea (x, y, tileW, pictureH);
            // A file that cannot be loaded gives an invalid image too, and so the same "no
            // picture" tile as an empty name.
            const auto picture = fields[0].isEmpty() ? juce::Image()
                                                     : juce::ImageFileFormat::loadFrom (juce::File::getCurrentWorkingDirectory().getChildFile (fields[0]));

            g.setColour (juce::Colour (0xff000000));
            g.fillRect (pictureArea);

            if (picture.isValid())
            {
                // A small picture keeps its own size, and a larger one is shrunk in proportion to
                // fit.
                g.drawImageWithin (picture, pictureArea.getX(), pictureArea.getY(), pictureArea.getWidth(), pictureArea.getHeight(),
                                   juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize);
            }
            else
            {
                g.setColour (juce::Colours::grey);
                g.setFont (14.0f);
                g.drawText ("no picture", pictureArea, juce::Justification::centred);
            }

            // JUCE gives an empty string for a field that is not there. That, like a verdict not
            // named below, ends up orange-red.
            const auto verdict = fields[2];
            g.setColour (verdict == "own" ? juce::Colours::lightgreen
                         : verdict == "generic" ? juce::Colours::lightblue
                         : verdict == "none" ? juce::Colours::lightgrey : juce::Colours::orangered);
            g.setFont (12.0f);
            g.drawFittedText (fields[1] + " (" + verdict + ")", x, y + pictureH, tileW, captionH, juce::Justification::centred, 2, 0.8f);
        }

        // As in sine(), an old file would otherwise be added to instead of replaced.
        out.deleteFile();
        juce::FileOutputStream stream (out);

        if (! stream.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, stream))
        {
            std::fprintf (stderr, "cannot write %s\n", out.getFullPathName().toRawUTF8());
            return 1;
        }

        return 0;
    }
}

// Each command needs its exact number of arguments, or at least one for list; whatever fits none
// of them ends in usage() and its exit status.
int main (int argc, char** argv)
{
    if (argc < 2)
        return usage();

    const juce::String command (argv[1]);
    juce::StringArray args;
    for (int i = 2; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // getChildFile() returns an absolute path as it is and resolves a relative one against this
    // directory.
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    if (command == "--help" || command == "-h" || command == "help")
    {
        usage();
        // Help that was asked for is a success, so the 2 from usage() is not passed on.
        return 0;
    }
    if (command == "list" && ! args.isEmpty())
        return list (args);
    if (command == "sine" && args.size() == 2)
        return sine (cwd.getChildFile (args[0]), args[1].getDoubleValue());
    if (command == "levels" && args.size() == 2)
        return levels (cwd.getChildFile (args[0]), args[1].getDoubleValue());
    if (command == "sheet" && args.size() == 2)
    {
        // Fonts and images need JUCE's GUI side set up, though no window is made.
        juce::ScopedJuceInitialiser_GUI gui;
        return sheet (cwd.getChildFile (args[0]), cwd.getChildFile (args[1]));
    }

    return usage();
}
