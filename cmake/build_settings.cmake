# The build's fixed values, in one place. Release builds take them as they stand; builds configured with
# LARKSPIRE_DEVELOPER may override the backend-related ones from a developer configuration file at run time.
set(LARKSPIRE_PRODUCT_NAME "Larkspire" CACHE STRING "Product name")
set(LARKSPIRE_IDENTIFIER "nl.larkspire.computerapp" CACHE STRING "Application identifier")
set(LARKSPIRE_PACKAGE_NAME "larkspire-app" CACHE STRING "Package name")
set(LARKSPIRE_DESCRIPTION "Larkspire computer app" CACHE STRING "Package description")
set(LARKSPIRE_SUPPORT_EMAIL "support@larkspire.nl" CACHE STRING "Support e-mail address at the end of the About text")
set(LARKSPIRE_BACKEND_URL "https://app.larkspire.nl" CACHE STRING "Backend base address: https origin, no trailing slash")
set(LARKSPIRE_STATIC_HOST "static.larkspire.nl" CACHE STRING "Host name of the static web front-end")
set(LARKSPIRE_BACKEND_PIN "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "SHA-256 of the backend's SubjectPublicKeyInfo, 64 lower-case hex digits")
set(LARKSPIRE_STATIC_PIN "0000000000000000000000000000000000000000000000000000000000000000"
    CACHE STRING "SHA-256 of the static host's SubjectPublicKeyInfo, 64 lower-case hex digits")
set(LARKSPIRE_OAUTH_CLIENT_ID "3f6c1a9e-52d4-4b7a-9e08-c1d27f4a6b35" CACHE STRING "OAuth client id: a lower-case UUID")
set(LARKSPIRE_EXECUTION_KEYS "" CACHE STRING "Ed25519 public keys of scripts, Base64, separated by ';'")
set(LARKSPIRE_VISION_KEYS "" CACHE STRING "Ed25519 public keys of reference images, Base64, separated by ';'")
set(LARKSPIRE_UPDATER_KEY "" CACHE STRING "minisign public key of update packages (Base64 text of its key file)")
set(LARKSPIRE_FIREFOX_ADDON_ID "6f1e3a52-9c4d-4b8e-a7d2-0c5b9e8f1a34@larkspire.nl"
    CACHE STRING "Add-on id of the Firefox extension")
set(LARKSPIRE_CHROME_EXTENSION_ID "pmdoalbkcjnefgihpmdoalbkcjnefgih" CACHE STRING "First browser-store extension id")
set(LARKSPIRE_EDGE_EXTENSION_ID "ebhkamfpdncgolijebhkamfpdncgolij" CACHE STRING "Second browser-store extension id")
set(LARKSPIRE_CLOUD_METADATA_URL "http://169.254.169.254"
    CACHE STRING "Origin of the cloud provider's instance-metadata service: http, no trailing slash")
set(LARKSPIRE_NATIVE_MESSAGING_HOST "nl.larkspire.native_messaging" CACHE STRING "Name of the native-messaging host")

execute_process(
    COMMAND git rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE LARKSPIRE_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
# The banner shows the first 7 characters of the full revision.
if(NOT LARKSPIRE_COMMIT)
    set(LARKSPIRE_COMMIT "unknown")
endif()

if(LARKSPIRE_DEVELOPER)
    set(LARKSPIRE_DEVELOPER_BUILD true)
else()
    set(LARKSPIRE_DEVELOPER_BUILD false)
endif()
set(LARKSPIRE_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in ${CMAKE_BINARY_DIR}/generated/build_config.h @ONLY)
