lm_add_test(tst_lmpagetext SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmpagetext.cpp LIBS lmcore TIMEOUT 60)
