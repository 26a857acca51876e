lm_add_test(tst_lmannotation SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmannotation.cpp LIBS lmcore)
