# What `cmake --install` puts in place beside the client library (connection/CMakeLists.txt),
# and the Debian package that CPack makes of it (`./run package`).

if(VANTOR_WITH_JUCE)
    # The extension is started by host applications, not by people: libexec.
    install(TARGETS vantor-host-extension RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vantor-host COMPONENT programs)
    install(TARGETS vantorctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

    # Man pages made from each program's --help, when help2man is there (`./run package`
    # installs it).
    find_program(VANTOR_HELP2MAN help2man)
    if(VANTOR_HELP2MAN)
        set(_man_dir ${PROJECT_BINARY_DIR}/man)
        set(_man_pages)
        foreach(_entry "vantorctl|drive a Vantor Host extension from scripts and the command line"
                       "vantor-host-extension|the Vantor Host plug-in host process that host applications start")
            string(REPLACE "|" ";" _entry "${_entry}")
            list(GET _entry 0 _program)
            list(GET _entry 1 _what)
            add_custom_command(OUTPUT ${_man_dir}/${_program}.1
                COMMAND ${CMAKE_COMMAND} -E make_directory ${_man_dir}
                COMMAND ${CMAKE_COMMAND} -E env DISPLAY= ${VANTOR_HELP2MAN} --no-info --no-discard-stderr
                        --version-string=${PROJECT_VERSION} --name=${_what} --section=1
                        --output=${_man_dir}/${_program}.1 $<TARGET_FILE:${_program}>
                DEPENDS ${_program}
                COMMENT "Man page of ${_program} from its --help"
                VERBATIM)
            list(APPEND _man_pages ${_man_dir}/${_program}.1)
        endforeach()
        add_custom_target(vantor_man_pages ALL DEPENDS ${_man_pages})
        install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
    endif()
endif()

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT client)
install(DIRECTORY examples/minimal-host DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT client)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor-host)
set(CPACK_PACKAGE_VENDOR "Vantor Host")
set(CPACK_PACKAGE_CONTACT "Vantor Host developers <vantor-host@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Plug-in host service process, vantorctl and the client library for host applications")
set(CPACK_PACKAGE_DESCRIPTION "Vantor Host runs one audio plug-in (VST3 or LV2) in a process of its own beside a host
application, plays the host's streamed audio through it to a JACK output, and answers
the host's requests over a Unix socket. The package holds the extension, vantorctl, and
the client library (static and shared, C++20 headers, CMake package and pkg-config file).")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The shared libraries the programs link give the dependencies (dpkg-shlibdeps); a JACK server
# to play to, and the development files that static linking and the headers need, are named.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "jackd2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsamplerate0-dev, pkg-config, cmake")
include(CPack)
