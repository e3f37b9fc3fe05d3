# One library per module folder of src/, named larkspire_<module>; src/README.md holds the table of the modules
# and what each may include, which scripts/check-layers checks. The libraries are shared where
# LARKSPIRE_SHARED_MODULES is on (the development and sanitizer builds: each test program then links in seconds
# and weighs little) and static otherwise (a release is one executable). Shared, they keep the default symbol
# visibility, so a process-wide object (a throttle site, an upload queue, the listener) has one copy.
#
#   larkspire_module(<module> SOURCES file... [USES module...] [PRIVATE_USES module...]
#                    [LIBRARIES target...] [PRIVATE_LIBRARIES target...])
#
# USES and LIBRARIES are what the module's headers need (they pass on to its users); PRIVATE_USES and
# PRIVATE_LIBRARIES what only its sources need. A module without sources is a header-only interface library.
# Every module joins larkspire_core, the one target that the executable, the tests and the benchmarks link.
add_library(larkspire_core INTERFACE)
add_library(larkspire_includes INTERFACE)
target_include_directories(larkspire_includes INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)

function(larkspire_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;USES;PRIVATE_USES;LIBRARIES;PRIVATE_LIBRARIES" ${ARGN})
    set(target larkspire_${name})
    list(TRANSFORM ARG_USES PREPEND larkspire_)
    list(TRANSFORM ARG_PRIVATE_USES PREPEND larkspire_)
    if(ARG_SOURCES)
        add_library(${target} ${LARKSPIRE_MODULE_KIND} ${ARG_SOURCES})
        target_compile_options(${target} PRIVATE ${LARKSPIRE_WARNINGS})
        target_link_libraries(${target}
            PUBLIC larkspire_includes ${ARG_USES} ${ARG_LIBRARIES}
            PRIVATE ${ARG_PRIVATE_USES} ${ARG_PRIVATE_LIBRARIES})
    else()
        add_library(${target} INTERFACE)
        target_link_libraries(${target} INTERFACE larkspire_includes ${ARG_USES} ${ARG_LIBRARIES})
    endif()
    target_link_libraries(larkspire_core INTERFACE ${target})
endfunction()
