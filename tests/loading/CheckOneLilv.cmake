# Fails if any of BINARIES defines a lilv, serd or sord function of its own: the process must use
# the system's one lilv (a second copy linked beside it silently takes over its calls).
foreach(binary IN LISTS BINARIES)
    execute_process(COMMAND ${NM} --defined-only ${binary} OUTPUT_VARIABLE symbols ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "nm failed on ${binary}")
    endif()
    string(REGEX MATCHALL "[0-9a-f]* [TtWw] (lilv|serd|sord|sratom)_[^\n]*" defined "${symbols}")
    if(defined)
        list(LENGTH defined count)
        message(FATAL_ERROR "${binary} defines ${count} LV2 library functions, e.g.\n${defined}")
    endif()
    message(STATUS "${binary}: no lilv of its own")
endforeach()
