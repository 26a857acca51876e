lm_add_test(tst_lmftclient SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmftclient.cpp
    LIBS lmsvce lmftservers Qt5::Network TIMEOUT 120 TSAN)
