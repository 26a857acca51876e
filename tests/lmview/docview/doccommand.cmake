lm_add_test(tst_lmdoccommand SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmdoccommand.cpp LIBS lmview TIMEOUT 60)
