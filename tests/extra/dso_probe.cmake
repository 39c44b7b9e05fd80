# The modules that the dynamic-library tests load (test_dso, and the limit and
# soak tests that load the probe too): built with the tests, their paths
# handed to them as compile definitions.
add_library(quarnapr_dso_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/dso_probe.cpp)
target_link_libraries(quarnapr_dso_probe PRIVATE quarnapr_warnings)
foreach(consumer test_dso limits_resources soak_churn)
    if(TARGET ${consumer})
        add_dependencies(${consumer} quarnapr_dso_probe)
        target_compile_definitions(${consumer} PRIVATE QUARNAPR_TEST_DSO_PATH="$<TARGET_FILE:quarnapr_dso_probe>")
    endif()
endforeach()
add_library(quarnapr_dso_throwing_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/dso_throwing_probe.cpp)
target_link_libraries(quarnapr_dso_throwing_probe PRIVATE quarnapr_warnings)
add_dependencies(test_dso quarnapr_dso_throwing_probe)
target_compile_definitions(test_dso PRIVATE QUARNAPR_TEST_THROWING_DSO_PATH="$<TARGET_FILE:quarnapr_dso_throwing_probe>")
