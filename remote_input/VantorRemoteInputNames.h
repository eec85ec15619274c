#pragma once

/** Names shared by the remote input device type, device and combiner. */
namespace VantorRemoteInputNames
{
    /** The device type's name and the name of its one input device. */
    inline constexpr const char* deviceTypeName = "Vantor Remote Input";
    inline constexpr const char* inputDeviceName = "Vantor Remote Input";
    inline constexpr const char* threadName = "Vantor Remote Input";

    /** What the device and the combiner give as their type name. It must be the name of
        the type that made them: juce::AudioDeviceManager finds the open device's type by
        it, and on a device-list change closes a device whose type it cannot find. */
    inline constexpr const char* reportedTypeName = deviceTypeName;
}
