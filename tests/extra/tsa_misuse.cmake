# Under Clang: correct use of the locks compiles cleanly with -Wthread-safety,
# and each misuse in tsa_misuse.cpp is rejected with a thread-safety error;
# the last case, an ignored answer of a Try form, with an unused-result one.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(tsa_includes ${PROJECT_SOURCE_DIR}/include ${APR_INCLUDE_DIRS})
    list(TRANSFORM tsa_includes PREPEND "-I")
    foreach(tsa_case RANGE 0 7)
        set(tsa_test ThreadSafetyAnalysis.Case${tsa_case})
        add_test(NAME ${tsa_test}
            COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -Wthread-safety -Werror
                -DQUARNAPR_TSA_CASE=${tsa_case} ${tsa_includes} ${CMAKE_CURRENT_LIST_DIR}/tsa_misuse.cpp)
        set_tests_properties(${tsa_test} PROPERTIES LABELS tsa TIMEOUT 120)
        if(tsa_case EQUAL 7)
            set_tests_properties(${tsa_test} PROPERTIES PASS_REGULAR_EXPRESSION "-Werror,-Wunused-result")
        elseif(tsa_case GREATER 0)
            set_tests_properties(${tsa_test} PROPERTIES PASS_REGULAR_EXPRESSION "-Werror,-Wthread-safety")
        endif()
    endforeach()
endif()
