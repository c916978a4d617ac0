# The Windows build's libraries, from the same places as on Linux: header-only libraries
# of the build host as they are, Brotli's decoder and GoogleTest compiled from Debian's
# sources, the WebView2 SDK from its NuGet package. scripts/common.sh fetches them.

set(TWVPN_BROTLI_SOURCE "" CACHE PATH "Brotli's source tree (Debian's source package), for its decoder")
set(TWVPN_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's source tree (Debian's googletest package)")
set(TWVPN_WEBVIEW2_SDK "" CACHE PATH "The restored Microsoft.Web.WebView2 package folder; empty leaves the web view host out")
set(TWVPN_WINE "/usr/lib/wine/wine64" CACHE FILEPATH "Wine, which runs this build's tests")

# The runtime is linked statically, whatever other linker flags a build adds: the
# executables need no MinGW DLL beside them.
add_link_options(-static -static-libgcc -static-libstdc++)

# Windows 10 APIs (per-monitor DPI awareness v2), the wide-character Win32 calls, and no
# min/max macros in the way of std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX)

# The host's /usr/include as a whole must never reach the cross-compiler (its C library
# headers would win over MinGW's), so each header-only library is linked in on its own.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(entry nlohmann asio asio.hpp)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: install nlohmann-json3-dev and libasio-dev")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${host_headers}/${entry} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_headers})
add_library(twvpn_asio INTERFACE IMPORTED)
set_target_properties(twvpn_asio PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${host_headers}
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

# Brotli's decoder, the only half the program uses (the page is packed at build time).
if(NOT EXISTS ${TWVPN_BROTLI_SOURCE}/c/include/brotli/decode.h)
  message(FATAL_ERROR "TWVPN_BROTLI_SOURCE must name Brotli's source tree (scripts/common.sh fetches it)")
endif()
file(GLOB brotli_decoder_sources ${TWVPN_BROTLI_SOURCE}/c/common/*.c ${TWVPN_BROTLI_SOURCE}/c/dec/*.c)
add_library(twvpn_brotli_decoder STATIC ${brotli_decoder_sources})
target_include_directories(twvpn_brotli_decoder SYSTEM PUBLIC ${TWVPN_BROTLI_SOURCE}/c/include)
target_compile_options(twvpn_brotli_decoder PRIVATE -w)

if(TWVPN_BUILD_TESTS)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TWVPN_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(library gtest gtest_main gmock)
    if(NOT TARGET GTest::${library})
      add_library(GTest::${library} ALIAS ${library})
    endif()
  endforeach()

  # Every test program runs under Wine, in a prefix of this build's own that the runner
  # makes on first use.
  set(TWVPN_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

if(TWVPN_WEBVIEW2_SDK)
  if(NOT EXISTS ${TWVPN_WEBVIEW2_SDK}/build/native/include/WebView2.h OR
     NOT EXISTS ${TWVPN_WEBVIEW2_SDK}/runtimes/win-x64/native/WebView2Loader.dll)
    message(FATAL_ERROR "TWVPN_WEBVIEW2_SDK does not hold the WebView2 SDK: ${TWVPN_WEBVIEW2_SDK}")
  endif()
  # The SDK's header and the loader DLL, which the program loads from its own folder.
  add_library(twvpn_webview2 INTERFACE IMPORTED)
  set_target_properties(twvpn_webview2 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
    "${TWVPN_WEBVIEW2_SDK}/build/native/include;${CMAKE_SOURCE_DIR}/src/shell/win32/compat")
  set(TWVPN_WEBVIEW2_LOADER ${TWVPN_WEBVIEW2_SDK}/runtimes/win-x64/native/WebView2Loader.dll)
elseif("$ENV{CI}" STREQUAL "true")
  # A CI run without the host would pass without any of the Windows shell's tests.
  message(FATAL_ERROR "CI: the WebView2 SDK is missing (TWVPN_WEBVIEW2_SDK is empty): the Windows program "
                      "would be built without its web view host, and its tests left out")
else()
  message(STATUS "No WebView2 SDK: the Windows program is built without its web view host")
endif()
