// vantorctl's commands for the extension's window: the plug-in editor's size and a picture of
// the scene.
#include "VantorCtlCommand.h"
#include "VantorCtlPicture.h"

#include "VantorScreenCapture.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <sstream>
#include <thread>

#include <signal.h>

namespace VantorCtl
{
namespace
{
    using json = nlohmann::json;
    using Names = VantorHostEngineXPC::Names;

    bool sameImage (const juce::Image& a, const juce::Image& b)
    {
        for (int y = 0; y < a.getHeight(); y += 2)
            for (int x = 0; x < a.getWidth(); x += 2)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    }
}

//==============================================================================
int Commands::resize (Context& ctx)
{
    if (! (ctx.invocation.width > 0 && ctx.invocation.height > 0))
    {
        ctx.out.usageError ("the width and height must be above 0");
        return usage;
    }

    if (const auto connected = ctx.connectIfNeeded(); connected != success)
        return connected;

    int code = success;
    const auto before = ctx.session->notifications().sizesSeen();
    if (! ctx.check (Names::resizeEditor, ctx.session->host().resizeEditor (ctx.invocation.width, ctx.invocation.height), code))
        return code;

    // The editor may keep its size or take another within its limits: say what it took.
    const auto taken = ctx.session->notifications().waitForSizeAfter (before, std::min (ctx.session->timeout(), std::chrono::milliseconds (5000)),
                                                                      std::chrono::milliseconds (300));
    if (! taken.has_value())
        return ctx.requestFailed (Names::resizeEditor, "the editor reported no size within 5 s (is a plug-in editor shown?)");

    std::ostringstream text;
    text << "editor is " << taken->first << " x " << taken->second;
    if (taken->first != std::floor (ctx.invocation.width) || taken->second != std::floor (ctx.invocation.height))
        text << " (asked for " << ctx.invocation.width << " x " << ctx.invocation.height << ")";
    ctx.out.reply (Names::resizeEditor, json { { "width", taken->first }, { "height", taken->second },
                                               { "askedWidth", ctx.invocation.width }, { "askedHeight", ctx.invocation.height } }, text.str());
    return success;
}

int Commands::screenshot (Context& ctx)
{
    if (std::getenv ("DISPLAY") == nullptr)
        return ctx.requestFailed ("screenshot", "no display (DISPLAY is not set)");

    if (const auto connected = ctx.connectIfNeeded(); connected != success)
        return connected;

    const auto pid = ctx.session->host().extensionPid();

    if (pid <= 0)
        return ctx.requestFailed ("screenshot", "only an extension that vantorctl started can be found on the screen");

    // The window appears after the boot, and the editor paints after the load (an
    // embedded editor window of its own, some time later): wait until the picture has held
    // still for over a second. A picture whose editor does not look drawn (vantorCtlCheckDrawn)
    // is refused.
    // An editor that never holds still (an animation) is taken once it has been drawn for
    // a few seconds. A scene without an editor is taken once it has held still.
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds ((long long) (ctx.invocation.timeoutSeconds * 1000));
    const auto editor = ctx.session->notifications().editorSize();
    const bool editorExpected = editor.first > 0 && editor.second > 0;
    juce::Image last, settled;
    int unchanged = 0;
    double share = 1.0;
    bool drawn = false;
    std::optional<std::chrono::steady_clock::time_point> drawnSince;
    bool moving = false;

    while (std::chrono::steady_clock::now() < until && ! ctx.interruptRequested.load())
    {
        if (kill (pid, 0) != 0 && errno == ESRCH)
            return ctx.requestFailed ("screenshot", "the extension is gone (it ended while its window was awaited)");

        if (const auto area = VantorScreenCapture::findWindowOf (pid, "Vantor Host"))
        {
            auto image = VantorScreenCapture::captureScreen (*area);
            const bool same = image.isValid() && last.isValid() && image.getBounds() == last.getBounds() && sameImage (image, last);
            unchanged = same ? unchanged + 1 : 0;
            last = image;

            if (! editorExpected)
            {
                if (unchanged >= 4)
                {
                    settled = image;
                    break;
                }
            }
            else
            {
                const auto w = (int) editor.first, h = (int) editor.second;
                const juce::Rectangle<int> editorArea ((image.getWidth() - w) / 2, (image.getHeight() - h) / 2, w, h);
                const auto check = vantorCtlCheckDrawn (image, editorArea);
                share = check.dominantShare;
                drawn = check.drawn;

                if (! drawn)
                    drawnSince.reset();
                else if (! drawnSince)
                    drawnSince = std::chrono::steady_clock::now();

                if (drawnSince && unchanged >= 4)
                {
                    settled = image;
                    break;
                }

                if (drawnSince && std::chrono::steady_clock::now() - *drawnSince > std::chrono::seconds (4))
                {
                    settled = image;
                    moving = true;
                    break;
                }
            }
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }

    if (! settled.isValid())
    {
        if (! last.isValid())
            return ctx.requestFailed ("screenshot", "the extension shows no window of its own (no display, or it is embedded)");

        if (editorExpected && ! drawn)
        {
            // Kept apart from the picture asked for, so that what went wrong can be seen.
            std::string kept;
            if (! ctx.invocation.refusedTo.empty())
            {
                const juce::File refused (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (ctx.invocation.refusedTo)));
                refused.deleteFile();
                auto stream = refused.createOutputStream();
                kept = stream != nullptr && juce::PNGImageFormat().writeImageToStream (last, *stream)
                           ? "; what the window showed is in " + refused.getFullPathName().toStdString()
                           : "; cannot write " + ctx.invocation.refusedTo;
            }

            return ctx.requestFailed ("screenshot", "the plug-in's editor is not drawn (one colour covers "
                                                        + std::to_string ((int) std::lround (share * 100)) + " % of it); no picture saved" + kept);
        }

        return ctx.requestFailed ("screenshot", "the extension's window did not settle on a picture");
    }

    if (moving)
        ctx.out.note ("the editor keeps moving (an animation?): taken while it moved");

    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (ctx.invocation.file)));
    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr || ! juce::PNGImageFormat().writeImageToStream (settled, *stream))
        return ctx.requestFailed ("screenshot", "cannot write " + ctx.invocation.file);

    ctx.out.reply ("screenshot", json { { "file", file.getFullPathName().toStdString() }, { "width", settled.getWidth() },
                                        { "height", settled.getHeight() } },
                   "screenshot of the scene (" + std::to_string (settled.getWidth()) + " x " + std::to_string (settled.getHeight())
                       + ") saved to " + file.getFullPathName().toStdString());
    return success;
}
}
