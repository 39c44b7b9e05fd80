# The shared library exports only its own names: the classes of the public
# headers, nothing of the standard library, of APR or of the test seam.
# The check reads the export table on the build machine: of the ELF shared
# object on Linux, of the DLL when it is cross-built with MinGW-w64.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" OR (MINGW AND CMAKE_CROSSCOMPILING))
    add_test(NAME ExportedSymbols
        COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-symbols.sh
            $<TARGET_FILE:QuarnAprWrapperDll> ${PROJECT_SOURCE_DIR}/include)
    set_tests_properties(ExportedSymbols PROPERTIES LABELS symbols TIMEOUT 120)
    if(MINGW)
        set_tests_properties(ExportedSymbols PROPERTIES ENVIRONMENT OBJDUMP=${CMAKE_OBJDUMP})
    endif()
endif()

# The inline code of the public headers needs nothing that the library does
# not export: every public header, with all its inline functions emitted
# (GCC's -fkeep-inline-functions), links against the library with no
# undefined reference left.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    file(GLOB_RECURSE public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
    set(probe_source "// Generated: every public header, for the link check of their inline code.\n")
    foreach(header IN LISTS public_headers)
        file(RELATIVE_PATH header ${PROJECT_SOURCE_DIR}/include ${header})
        string(APPEND probe_source "#include <${header}>\n")
    endforeach()
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/public_headers_probe.cpp CONTENT "${probe_source}")
    add_library(quarnapr_public_headers_probe SHARED ${CMAKE_CURRENT_BINARY_DIR}/public_headers_probe.cpp)
    target_compile_options(quarnapr_public_headers_probe PRIVATE -fkeep-inline-functions)
    target_link_libraries(quarnapr_public_headers_probe PRIVATE QuarnAprWrapperDll)
    target_link_options(quarnapr_public_headers_probe PRIVATE "LINKER:--no-undefined")
endif()
