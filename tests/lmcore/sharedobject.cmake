lm_add_test(tst_lmsharedobject SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmsharedobject.cpp LIBS lmcore)
