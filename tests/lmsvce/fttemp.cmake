lm_add_test(tst_lmfttemp SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmfttemp.cpp
    LIBS lmsvce TIMEOUT 60)
