# Every public header compiles on its own, so each includes what it builds on
# and a program may include any one of them.
file(GLOB quarnapr_public_headers CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/include/QuarnAprWrapper.h ${PROJECT_SOURCE_DIR}/include/QuarnAprWrapper/*.h)
# APR's headers as system headers, as the library's targets take them: their
# own warnings (MinGW's APR redefines strcasecmp) are not the headers' here.
set(header_includes ${APR_INCLUDE_DIRS})
list(TRANSFORM header_includes PREPEND "-isystem")
list(PREPEND header_includes -I${PROJECT_SOURCE_DIR}/include)
foreach(header ${quarnapr_public_headers})
    get_filename_component(header_name ${header} NAME_WE)
    add_test(NAME PublicHeader.${header_name}
        COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
            ${header_includes} -x c++ ${header})
    set_tests_properties(PublicHeader.${header_name} PROPERTIES LABELS unit TIMEOUT 120)
endforeach()
