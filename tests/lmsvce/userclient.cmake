lm_add_test(tst_lmuserclient SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmuserclient.cpp
    LIBS lmsvce lmftservers Qt5::Network TIMEOUT 120)
