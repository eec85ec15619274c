# The JUCE modules, compiled once into one static library that every target links.
# Compiling them per target would cost minutes each on a small machine.
find_package(JUCE 7.0.5 CONFIG REQUIRED)

# Debian's JUCE is stripped of FLAC and Ogg; the rest we never use.
set(VANTOR_JUCE_COMMON_DEFINITIONS
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1)

# vantor_add_juce_modules_library (target [WITHOUT_LV2_SDK] MODULES modules... DEFINITIONS defs... [LINK libs...])
# Compiles the modules once into a static library with every symbol hidden; whoever links it
# gets the modules' include paths and definitions without compiling the modules again.
# WITHOUT_LV2_SDK keeps JUCE's copy of the LV2 headers and libraries out of its users' paths, so
# that they see the system's.
function(vantor_add_juce_modules_library target)
    cmake_parse_arguments(ARG "WITHOUT_LV2_SDK" "" "MODULES;DEFINITIONS;LINK" ${ARGN})
    add_library(${target} STATIC)
    target_link_libraries(${target} PRIVATE ${ARG_MODULES} PUBLIC ${ARG_LINK})
    target_compile_definitions(${target} PUBLIC ${ARG_DEFINITIONS})
    if(ARG_WITHOUT_LV2_SDK)
        target_include_directories(${target} INTERFACE $<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,EXCLUDE,LV2_SDK>)
    else()
        target_include_directories(${target} INTERFACE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    endif()
    target_compile_definitions(${target} INTERFACE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        VISIBILITY_INLINES_HIDDEN ON
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden)
    # JUCE's own sources are not ours to warn about.
    target_compile_options(${target} PRIVATE -w)
endfunction()

vantor_add_juce_modules_library(vantor_juce WITHOUT_LV2_SDK
    MODULES
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_audio_devices
        juce::juce_gui_basics
        juce::juce_gui_extra
    LINK
        # Debian's JUCE decodes images with the system libpng and libjpeg. (JUCE's recommended
        # configuration flags are left out: they would put -g -O0 after the tree's own.)
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS
        juce::juce_recommended_warning_flags
    DEFINITIONS
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        ${VANTOR_JUCE_COMMON_DEFINITIONS}
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_LV2=0
        JUCE_JACK=1
        JUCE_ALSA=1
        JUCE_JACK_CLIENT_NAME="vantor-host"
        JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

