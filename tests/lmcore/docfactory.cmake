lm_add_test(tst_lmdocfactory SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmdocfactory.cpp LIBS lmcore TIMEOUT 60)
