lm_add_test(tst_lmdocument SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmdocument.cpp LIBS lmcore TIMEOUT 60)
lm_add_test(tst_lmdocthreads SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmdocthreads.cpp LIBS lmcore TIMEOUT 120 TSAN)
