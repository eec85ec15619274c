#pragma once

#include <cstdint>
#include <optional>
#include <string>

/** The notifications that the extension sends to the host application, all one-way.

    The host application implements this; the extension calls it through a proxy (the engine's
    client). On the exporting side every method is called on the connection's delivery thread,
    one at a time; on a proxy, from any thread, returning at once.
*/
class VantorHostClientXPC
{
public:
    virtual ~VantorHostClientXPC() = default;

    virtual void engineBooted() = 0;

    /** On success name is set (or absent if the plug-in gave none) and error is absent; on
        failure name is absent, the numbers are 0, resizable is false and error holds the text. */
    virtual void loadCompletedWithName (std::optional<std::string> name,
                                        double editorWidth, double editorHeight, bool resizable,
                                        double minWidth, double minHeight, double maxWidth, double maxHeight,
                                        std::optional<std::string> error) = 0;

    virtual void editorSizeChangedWithWidth (double width, double height) = 0;
    virtual void deviceListChanged() = 0;

    /** Only to connections that subscribed: the plug-in or its editor moved a parameter
        (normalised value), at most 30 times a second per parameter. */
    virtual void pluginParameterChangedAtIndex (std::int64_t /*index*/, double /*value*/) {}

    /** The message names on the connection. */
    struct Names
    {
        static constexpr const char* engineBooted = "engineBooted";
        static constexpr const char* loadCompleted = "loadCompletedWithName:editorWidth:editorHeight:resizable:minWidth:minHeight:maxWidth:maxHeight:error:";
        static constexpr const char* editorSizeChanged = "editorSizeChangedWithWidth:height:";
        static constexpr const char* deviceListChanged = "deviceListChanged";
        static constexpr const char* pluginParameterChanged = "pluginParameterChangedAtIndex:value:";
    };
};
