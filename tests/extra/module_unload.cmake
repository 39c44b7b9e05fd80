# The library's unload: module_unload loads quarnapr_module_user (which links
# the library) with dlopen, or LoadLibrary on Windows, and closes it again.
# The test executable does not link the library, only the fault-injection
# seam, whose interposed APR functions the library binds to once it is loaded
# (on Windows the test points the loaded DLL's imports at them).
add_library(quarnapr_module_user MODULE ${CMAKE_CURRENT_LIST_DIR}/module_user.cpp)
target_link_libraries(quarnapr_module_user PRIVATE QuarnAprWrapperDll quarnapr_warnings Threads::Threads)

add_executable(module_unload ${CMAKE_CURRENT_LIST_DIR}/module_unload.cpp)
target_link_libraries(module_unload PRIVATE quarnapr_fault quarnapr_warnings
    GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(module_unload PROPERTIES ENABLE_EXPORTS ON)
# The interposed functions find the real ones after the executable; APR must
# therefore be loaded with it, although the executable calls APR only
# through them. (A PE executable imports nothing of a DLL it calls nothing
# of: on Windows the test loads APR itself.)
if(NOT APPLE AND NOT WIN32)
    target_link_options(module_unload PRIVATE "LINKER:--no-as-needed")
endif()
add_dependencies(module_unload quarnapr_module_user)
# The library is looked for among the loaded modules: by its path on ELF, by
# its file name on Windows.
if(WIN32)
    set(library_to_find "$<TARGET_FILE_NAME:QuarnAprWrapperDll>")
else()
    set(library_to_find "$<TARGET_FILE:QuarnAprWrapperDll>")
endif()
target_compile_definitions(module_unload PRIVATE
    QUARNAPR_TEST_MODULE_USER_PATH="$<TARGET_FILE:quarnapr_module_user>"
    QUARNAPR_TEST_LIBRARY_PATH="${library_to_find}")
gtest_discover_tests(module_unload
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${QUARNAPR_TEST_TIMEOUT} LABELS lifetime)
