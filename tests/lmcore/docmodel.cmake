lm_add_test(tst_lmdocmodel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmdocmodel.cpp LIBS lmcore)
