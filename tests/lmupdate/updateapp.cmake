# The updater end to end: the program and a harness that answers its
# questions, run as processes against the loopback HTTP server.
add_executable(lmupdate_harness ${CMAKE_CURRENT_LIST_DIR}/lmupdate_harness.cpp)
target_link_libraries(lmupdate_harness PRIVATE lmupdatecore lmtestsupport)
# Away from the program's translations: the harness runs untranslated.
set_target_properties(lmupdate_harness PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
lm_add_test(tst_lmupdateapp SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmupdateapp.cpp
    LIBS lmhttpserver Qt5::Network TIMEOUT 300)
add_dependencies(tst_lmupdateapp lmupdate lmupdate_harness)
target_compile_definitions(tst_lmupdateapp PRIVATE
    LM_UPDATE_PROGRAM="$<TARGET_FILE:lmupdate>"
    LM_UPDATE_HARNESS="$<TARGET_FILE:lmupdate_harness>"
    LM_UPDATE_TRANSLATIONS="$<TARGET_FILE_DIR:lmupdate>/translations")
