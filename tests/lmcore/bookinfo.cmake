lm_add_test(tst_lmbookinfo SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbookinfo.cpp LIBS lmcore)
