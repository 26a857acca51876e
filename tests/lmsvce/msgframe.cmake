lm_add_test(tst_lmmsgframe SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmmsgframe.cpp
    LIBS lmsvce Qt5::Network TIMEOUT 60)
