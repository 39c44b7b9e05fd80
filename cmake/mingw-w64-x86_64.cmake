# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 toolchain (the
# POSIX thread model, so that std::thread and std::mutex are there), with
# Wine as the emulator that runs the built programs: CTest and
# gtest_discover_tests start them through it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUARNAPR_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUARNAPR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARNAPR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUARNAPR_MINGW_TRIPLET}-windres)

# Libraries and headers come from the target's own tree and from the prefixes
# given on CMAKE_PREFIX_PATH / CMAKE_FIND_ROOT_PATH; programs from the build
# machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${QUARNAPR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs headless with its own prefix in the build folder (made once, at
# configure time, by cmake/WindowsRuntime.cmake), quiet but for the
# programs' own output. Without Wine the build works and nothing runs.
find_program(QUARNAPR_WINE NAMES wine wine64)
set(QUARNAPR_WINEPREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "The Wine prefix that runs the built programs")
if(QUARNAPR_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${QUARNAPR_WINEPREFIX} ${QUARNAPR_WINE})
endif()
