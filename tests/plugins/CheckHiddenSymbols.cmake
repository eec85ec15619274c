# Fails if any of BINARIES exports a symbol defined in JUCE's namespace, the VST3 SDK's or the
# LV2 libraries', which could bind to the host's copy. (Weak std:: template instances over JUCE
# enums stay visible; they are private to the module as long as hosts load it RTLD_LOCAL.)
foreach(binary IN LISTS BINARIES)
    execute_process(COMMAND ${NM} -D -C --defined-only ${binary}
        OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "nm failed on ${binary}")
    endif()
    string(REGEX MATCHALL
        "[0-9a-f]+ [A-Za-z] ((typeinfo|typeinfo name|vtable|VTT|guard variable|construction vtable) for )?(juce::|Steinberg::|lilv_|serd_|sord_|sratom_)[^\n]*"
        leaked "${symbols}")
    if(leaked)
        list(LENGTH leaked count)
        message(FATAL_ERROR "${binary} exports ${count} JUCE/SDK symbols, e.g.\n${leaked}")
    endif()
    message(STATUS "${binary}: no JUCE symbol exported")
endforeach()
