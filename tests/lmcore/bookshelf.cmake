lm_add_test(tst_lmbookshelf SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbookshelf.cpp LIBS lmcore)
