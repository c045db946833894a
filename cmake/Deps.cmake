# Every dependency is found once, here, and exposed as a target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# wxWidgets: FindwxWidgets fills one set of variables per call, so each
# component set is captured into its own INTERFACE target right away.
set(wxWidgets_USE_UNICODE ON)
find_package(wxWidgets 3.2 REQUIRED COMPONENTS base net xml)
add_library(tw_wx_base INTERFACE)
target_include_directories(tw_wx_base SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(tw_wx_base INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(tw_wx_base INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(tw_wx_base INTERFACE ${wxWidgets_LIBRARIES})
add_library(tw::wx_base ALIAS tw_wx_base)

find_package(wxWidgets 3.2 REQUIRED COMPONENTS base net xml core xrc adv html)
add_library(tw_wx_gui INTERFACE)
target_include_directories(tw_wx_gui SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(tw_wx_gui INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(tw_wx_gui INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(tw_wx_gui INTERFACE ${wxWidgets_LIBRARIES})
add_library(tw::wx_gui ALIAS tw_wx_gui)

# mbedTLS 2.28 ships no CMake package on Debian.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
add_library(tw_mbedtls INTERFACE)
target_include_directories(tw_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(tw_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})
add_library(tw::mbedtls ALIAS tw_mbedtls)

find_package(Boost REQUIRED COMPONENTS thread chrono)
find_package(tinyxml2 REQUIRED)
# expat reads a server's administration document once before the toolkit does.
find_package(EXPAT REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
find_package(CURL REQUIRED)
# libX11 for the global hot keys' key grabs; XTest for tests that press keys.
find_package(X11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
