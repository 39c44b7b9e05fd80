# The module that the dynamic-library tests load (test_dso, and the limit and
# soak tests that load it too): built with the tests, its path handed to them
# as a compile definition.
add_library(quarnapr_dso_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/dso_probe.cpp)
target_link_libraries(quarnapr_dso_probe PRIVATE quarnapr_warnings)
foreach(consumer test_dso limits_resources soak_churn)
    if(TARGET ${consumer})
        add_dependencies(${consumer} quarnapr_dso_probe)
        target_compile_definitions(${consumer} PRIVATE QUARNAPR_TEST_DSO_PATH="$<TARGET_FILE:quarnapr_dso_probe>")
    endif()
endforeach()
