# The module that test_dso loads: built with the tests, its path handed to
# the test as a compile definition.
add_library(quarnapr_dso_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/dso_probe.cpp)
target_link_libraries(quarnapr_dso_probe PRIVATE quarnapr_warnings)
add_dependencies(test_dso quarnapr_dso_probe)
target_compile_definitions(test_dso PRIVATE QUARNAPR_TEST_DSO_PATH="$<TARGET_FILE:quarnapr_dso_probe>")
# The file-system lifetime tests load it too.
add_dependencies(lifetime_filesystem quarnapr_dso_probe)
target_compile_definitions(lifetime_filesystem PRIVATE QUARNAPR_TEST_DSO_PATH="$<TARGET_FILE:quarnapr_dso_probe>")
