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


# Some of JUCE 7.0.5's code is compiled from a copy with a few edits. Each edit must find its
# text, or the module is compiled as it is: a JUCE whose code does not read as expected is left
# alone. vantor_read_juce_module_file (module file) reads the file into `code` and the module's
# folder into `original`; vantor_juce_edit (what from to) edits `code`, returning from the
# calling function when the text is not there; vantor_compile_juce_module_copy (target module
# file) compiles the module from a copy holding the edited file.
macro(vantor_read_juce_module_file module file)
    get_target_property(sources juce::${module} INTERFACE_SOURCES)
    list(FILTER sources INCLUDE REGEX "${module}\\.cpp$")
    if(NOT sources)
        message(WARNING "${module} compiled as it is: ${module}.cpp not found")
        return()
    endif()
    get_filename_component(original "${sources}" DIRECTORY)
    file(READ "${original}/${file}" code)
endmacro()

macro(vantor_juce_edit what from to)
    string(FIND "${code}" "${from}" at)
    if(at EQUAL -1)
        message(WARNING "${what} left as it is: JUCE's code is not the one expected")
        return()
    endif()
    string(REPLACE "${from}" "${to}" code "${code}")
endmacro()

function(vantor_compile_juce_module_copy target module file code)
    get_target_property(sources juce::${module} INTERFACE_SOURCES)
    list(FILTER sources INCLUDE REGEX "${module}\\.cpp$")
    get_filename_component(original "${sources}" DIRECTORY)
    set(copy "${CMAKE_BINARY_DIR}/juce-patched/${module}")
    file(COPY "${original}/" DESTINATION "${copy}")
    # Written only when it changes, so that a configure run rebuilds nothing.
    file(WRITE "${copy}/${file}.new" "${code}")
    configure_file("${copy}/${file}.new" "${copy}/${file}" COPYONLY)
    set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE "${copy}/${module}.cpp")
endfunction()

# JUCE 7.0.5 ticks each of its windows at the display's refresh rate whether or not anything
# waits to be drawn: two thread wake-ups per tick, about 5 ms/s of an idle extension with its
# scene shown. The windowing code is compiled from a copy whose tick stops while nothing waits
# to be drawn and no one listens for it, and starts again on the next repaint.
function(vantor_patch_juce_window_tick target)
    vantor_read_juce_module_file(juce_gui_basics native/juce_linux_Windowing.cpp)
    set(what "JUCE's window tick")
    # A repaint starts the tick if it stopped.
    vantor_juce_edit("${what}"
        "            repainter->repaint (area.getIntersection (bounds.withZeroOrigin()));\n"
        "        {\n            repainter->repaint (area.getIntersection (bounds.withZeroOrigin()));\n\n            if (! vBlankManager.isTimerRunning())\n                updateVBlankTimer();\n        }\n")
    # The repaint manager tells when it has nothing left to do.
    vantor_juce_edit("${what}"
        "        void repaint (Rectangle<int> area)\n"
        "        bool isIdle()\n        {\n            return regionsNeedingRepaint.isEmpty() && image.isNull()\n                   && XWindowSystem::getInstance()->getNumPaintsPendingForWindow (peer.windowH) == 0;\n        }\n\n        void repaint (Rectangle<int> area)\n")
    # A tick with nothing to draw and no listener is the last one until the next repaint.
    vantor_juce_edit("${what}"
        "            repainter->dispatchDeferredRepaints();\n    }\n"
        "            repainter->dispatchDeferredRepaints();\n\n        if (vBlankListeners.isEmpty() && (repainter == nullptr || repainter->isIdle()))\n            vBlankManager.stopTimer();\n    }\n")
    vantor_compile_juce_module_copy(${target} juce_gui_basics native/juce_linux_Windowing.cpp "${code}")
endfunction()

# JUCE 7.0.5's timer thread wakes at least ten times a second even when no timer is due for
# long, only to keep a rough clock fresh. Adding or moving a timer wakes it anyway, so it may
# sleep until the first timer is due (up to the second it waits with none).
function(vantor_patch_juce_timer_wait target)
    vantor_read_juce_module_file(juce_events timers/juce_Timer.cpp)
    vantor_juce_edit("JUCE's timer thread"
        "            wait (jlimit (1, 100, timeUntilFirstTimer));\n"
        "            wait (jlimit (1, 1000, timeUntilFirstTimer));\n")
    vantor_compile_juce_module_copy(${target} juce_events timers/juce_Timer.cpp "${code}")
endfunction()

# JUCE 7.0.5's graph frees the render sequence that the audio thread let go on a timer that
# runs every 500 ms for as long as the graph lives: two thread wake-ups each time, with nothing
# to free. Compiled from a copy whose timer starts with each new sequence and stops once the old
# one is freed.
function(vantor_patch_juce_graph_release_timer target)
    vantor_read_juce_module_file(juce_audio_processors processors/juce_AudioProcessorGraph.cpp)
    set(what "JUCE's graph release timer")
    vantor_juce_edit("${what}"
        "    RenderSequenceExchange()\n    {\n        startTimer (500);\n    }\n"
        "    RenderSequenceExchange() = default;\n")
    vantor_juce_edit("${what}"
        "        mainThreadState = std::move (next);\n        isNew = true;\n    }\n"
        "        mainThreadState = std::move (next);\n        isNew = true;\n\n        if (! isTimerRunning())\n            startTimer (500);\n    }\n")
    vantor_juce_edit("${what}"
        "        if (! isNew)\n            mainThreadState.reset();\n    }\n"
        "        if (! isNew)\n        {\n            mainThreadState.reset();\n            stopTimer();\n        }\n    }\n")
    vantor_compile_juce_module_copy(${target} juce_audio_processors processors/juce_AudioProcessorGraph.cpp "${code}")
endfunction()

vantor_patch_juce_window_tick(vantor_juce)
vantor_patch_juce_timer_wait(vantor_juce)
vantor_patch_juce_graph_release_timer(vantor_juce)
