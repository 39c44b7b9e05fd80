# Windows finds a program's DLLs beside it (or on PATH): every program and DLL
# of the build goes to one folder, bin/, and a cross build copies there the
# DLLs they need that come from elsewhere: APR's, and the MinGW runtime's
# (the C++ library, the GCC support library, the POSIX threads library).
# So the programs run from there, under Wine too, with no PATH or WINEPATH.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
if(NOT CMAKE_CROSSCOMPILING)
    return()
endif()
find_file(QUARNAPR_APR_DLL libapr-1.dll HINTS ${APR_PREFIX}/bin ${APR_LIBRARY_DIRS}/../bin NO_DEFAULT_PATH)
set(quarnapr_runtime_dlls ${QUARNAPR_APR_DLL})
if(MINGW)
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
            OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
            message(FATAL_ERROR "The MinGW runtime's ${dll} was not found beside ${CMAKE_CXX_COMPILER}")
        endif()
        list(APPEND quarnapr_runtime_dlls ${dll_path})
    endforeach()
endif()
if(NOT QUARNAPR_APR_DLL)
    message(FATAL_ERROR "libapr-1.dll was not found in APR's prefix ${APR_PREFIX}")
endif()
file(COPY ${quarnapr_runtime_dlls} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# The Wine prefix of the emulator (see the toolchain file), made once here so
# that programs started at once (the test discovery of a parallel build) do
# not each make it.
if(QUARNAPR_WINE AND NOT EXISTS ${QUARNAPR_WINEPREFIX}/system.reg)
    message(STATUS "Making the Wine prefix ${QUARNAPR_WINEPREFIX}")
    execute_process(COMMAND env WINEDEBUG=-all WINEPREFIX=${QUARNAPR_WINEPREFIX} wineboot -i
        OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE wineboot_result)
    if(NOT wineboot_result EQUAL 0)
        message(FATAL_ERROR "wineboot -i failed (${wineboot_result}) for ${QUARNAPR_WINEPREFIX}")
    endif()
endif()
