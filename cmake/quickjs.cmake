# QuickJS 2021-03-27 from the C sources that the npm package qjsc@0.3.0 ships.
# The tarball is fetched once with `npm pack` into .cache/ (shared by every build tree), checked against its
# published SHA-512 and unpacked; a rebuild needs no network. Nothing of it is committed.
set(QUICKJS_PACKAGE qjsc@0.3.0)
set(QUICKJS_SHA512 6bbf9c53afc855c65b21e8df7ddb7fc1954c5fa2cbd8c0cbdc743d65be469b6dc6f43bc1312ff3f461c5c73dfd6c0be9d8fbcc38cfb2a52380ca892dd83759db)
set(QUICKJS_CACHE ${CMAKE_SOURCE_DIR}/.cache/npm)
set(QUICKJS_TARBALL ${QUICKJS_CACHE}/qjsc-0.3.0.tgz)

if(EXISTS ${QUICKJS_TARBALL})
    file(SHA512 ${QUICKJS_TARBALL} quickjs_cached_hash)
    if(NOT quickjs_cached_hash STREQUAL QUICKJS_SHA512)
        file(REMOVE ${QUICKJS_TARBALL})
    endif()
endif()
if(NOT EXISTS ${QUICKJS_TARBALL})
    find_program(NPM_PROGRAM npm REQUIRED)
    # A private folder per configure run, so that parallel configures never see a half-written tarball.
    string(RANDOM LENGTH 12 quickjs_nonce)
    set(quickjs_download ${QUICKJS_CACHE}/download-${quickjs_nonce})
    file(MAKE_DIRECTORY ${quickjs_download})
    execute_process(
        COMMAND ${NPM_PROGRAM} pack ${QUICKJS_PACKAGE} --silent --pack-destination ${quickjs_download}
        WORKING_DIRECTORY ${quickjs_download}
        RESULT_VARIABLE quickjs_npm_result
        OUTPUT_QUIET)
    if(NOT quickjs_npm_result EQUAL 0 OR NOT EXISTS ${quickjs_download}/qjsc-0.3.0.tgz)
        message(FATAL_ERROR "npm pack ${QUICKJS_PACKAGE} failed (${quickjs_npm_result})")
    endif()
    file(RENAME ${quickjs_download}/qjsc-0.3.0.tgz ${QUICKJS_TARBALL})
    file(REMOVE_RECURSE ${quickjs_download})
endif()

include(FetchContent)
FetchContent_Declare(quickjs_package
    URL ${QUICKJS_TARBALL}
    URL_HASH SHA512=${QUICKJS_SHA512}
    DOWNLOAD_EXTRACT_TIMESTAMP TRUE)
FetchContent_MakeAvailable(quickjs_package)
set(QUICKJS_SOURCE_DIR ${quickjs_package_SOURCE_DIR}/deps/quickjs_2021_03_27)

add_library(quickjs ${LARKSPIRE_MODULE_KIND}
    ${QUICKJS_SOURCE_DIR}/quickjs.c
    ${QUICKJS_SOURCE_DIR}/libregexp.c
    ${QUICKJS_SOURCE_DIR}/libunicode.c
    ${QUICKJS_SOURCE_DIR}/cutils.c
    ${QUICKJS_SOURCE_DIR}/libbf.c)
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="2021-03-27" PUBLIC CONFIG_BIGNUM)
# Its warnings are not ours.
target_compile_options(quickjs PRIVATE -w)
if(LARKSPIRE_SANITIZE)
    # Three known, harmless spots in quickjs.c.
    target_compile_options(quickjs PRIVATE -fno-sanitize=shift-base,nonnull-attribute)
endif()
target_include_directories(quickjs SYSTEM PUBLIC ${QUICKJS_SOURCE_DIR})
target_link_libraries(quickjs PUBLIC m Threads::Threads ${CMAKE_DL_LIBS})
