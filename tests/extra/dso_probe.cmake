# The modules that test_dso loads: built with the tests, their paths handed to
# the test as compile definitions.
add_library(quarnapr_dso_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/dso_probe.cpp)
target_link_libraries(quarnapr_dso_probe PRIVATE quarnapr_warnings)
add_library(quarnapr_dso_throwing_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/dso_throwing_probe.cpp)
target_link_libraries(quarnapr_dso_throwing_probe PRIVATE quarnapr_warnings)
add_dependencies(test_dso quarnapr_dso_probe quarnapr_dso_throwing_probe)
target_compile_definitions(test_dso PRIVATE QUARNAPR_TEST_DSO_PATH="$<TARGET_FILE:quarnapr_dso_probe>"
    QUARNAPR_TEST_THROWING_DSO_PATH="$<TARGET_FILE:quarnapr_dso_throwing_probe>")
