# Applies VANTOR_SANITIZE to every target of the build.
if(VANTOR_SANITIZE)
    set(_vantor_san_flags -fsanitize=${VANTOR_SANITIZE} -fno-omit-frame-pointer -g -O1)
    if(VANTOR_SANITIZE MATCHES "undefined")
        # A UB report must fail the test, not just print.
        list(APPEND _vantor_san_flags -fno-sanitize-recover=undefined)
    endif()
    add_compile_options(${_vantor_san_flags})
    add_link_options(-fsanitize=${VANTOR_SANITIZE})
    add_compile_definitions(VANTOR_SANITIZED=1)
endif()
