# The child program that the execution tests start: built with the tests, its
# path handed to them as a compile definition.
add_executable(quarnapr_exec_probe ${CMAKE_CURRENT_LIST_DIR}/exec_probe.cpp)
target_link_libraries(quarnapr_exec_probe PRIVATE QuarnAprWrapperDll quarnapr_warnings Threads::Threads)
foreach(test_target test_lock test_process stress_execution stress_sync)
    if(NOT TARGET ${test_target})
        continue()
    endif()
    add_dependencies(${test_target} quarnapr_exec_probe)
    target_compile_definitions(${test_target} PRIVATE QUARNAPR_TEST_EXEC_PROBE="$<TARGET_FILE:quarnapr_exec_probe>")
endforeach()
