# The JUCE modules, compiled once into one static library that every target links.
# Compiling them per target would cost minutes each on a small machine.
find_package(JUCE 7.0.5 CONFIG REQUIRED)

add_library(vantor_juce STATIC)
target_link_libraries(vantor_juce
    PRIVATE
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_audio_devices
        juce::juce_gui_basics
        juce::juce_gui_extra
    PUBLIC
        # Debian's JUCE decodes images with the system libpng and libjpeg.
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags)

target_compile_definitions(vantor_juce
    PUBLIC
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_USE_FLAC=0
        JUCE_USE_OGGVORBIS=0
        JUCE_USE_CURL=0
        JUCE_WEB_BROWSER=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_LV2=1
        JUCE_JACK=1
        JUCE_ALSA=1
        JUCE_JACK_CLIENT_NAME="vantor-host"
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

# Consumers see the modules' include paths and definitions without compiling them again.
target_include_directories(vantor_juce INTERFACE $<TARGET_PROPERTY:vantor_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(vantor_juce INTERFACE $<TARGET_PROPERTY:vantor_juce,COMPILE_DEFINITIONS>)
set_target_properties(vantor_juce PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    VISIBILITY_INLINES_HIDDEN ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
# JUCE's own sources are not ours to warn about.
target_compile_options(vantor_juce PRIVATE -w)
