# lm_add_fuzz_replay(NAME HARNESS file.cpp CORPUS dir LIBS ...): runs every
# input of the corpus directory (fuzz/corpus/<fuzzer name>/) through the
# harness as an ordinary ctest test.
function(lm_add_fuzz_replay NAME)
    cmake_parse_arguments(R "" "HARNESS;CORPUS" "LIBS" ${ARGN})
    add_executable(${NAME} ${R_HARNESS} ${CMAKE_SOURCE_DIR}/tests/support/fuzzreplay_main.cpp)
    target_link_libraries(${NAME} PRIVATE Qt5::Core ${R_LIBS})
    add_test(NAME ${NAME} COMMAND ${NAME} ${R_CORPUS})
    set_tests_properties(${NAME} PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
