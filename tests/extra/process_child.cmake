# The child program of the process tests, for every platform: built with
# them, its path handed to them as a compile definition. On Windows it is
# linked statically, so that a copy of it runs from any folder.
add_executable(quarnapr_process_child ${CMAKE_CURRENT_LIST_DIR}/process_child.cpp)
target_link_libraries(quarnapr_process_child PRIVATE quarnapr_warnings)
if(MINGW)
    target_link_options(quarnapr_process_child PRIVATE -static)
endif()
if(TARGET test_process)
    add_dependencies(test_process quarnapr_process_child)
    target_compile_definitions(test_process
        PRIVATE QUARNAPR_TEST_PROCESS_CHILD="$<TARGET_FILE:quarnapr_process_child>")
endif()
