# Cross-build for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads variant, so
# std::thread and std::mutex work).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TWVPN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TWVPN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TWVPN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TWVPN_MINGW_TRIPLET}-windres)

# Libraries and headers come from the MinGW sysroot only, never from the Linux system;
# programs (the build's own tools) from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${TWVPN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
