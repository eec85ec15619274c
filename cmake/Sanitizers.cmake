# Applies VANTOR_SANITIZE to every target of the build.
if(VANTOR_SANITIZE)
    # Line tables are all a sanitizer's stack trace needs (full debug information doubled the
    # objects and the link times). The JUCE trees compile unoptimised, which is what they
    # always got (JUCE's own Debug flags came last); ThreadSanitizer wants -O1.
    if(VANTOR_SANITIZE MATCHES "thread")
        set(_vantor_san_opt -O1)
    else()
        set(_vantor_san_opt -O0)
    endif()
    set(_vantor_san_flags -fsanitize=${VANTOR_SANITIZE} -fno-omit-frame-pointer -g1 ${_vantor_san_opt})
    if(VANTOR_SANITIZE MATCHES "undefined")
        # A UB report must fail the test, not just print.
        list(APPEND _vantor_san_flags -fno-sanitize-recover=undefined)
    endif()
    add_compile_options(${_vantor_san_flags})
    add_link_options(-fsanitize=${VANTOR_SANITIZE})
    add_compile_definitions(VANTOR_SANITIZED=1)
endif()
