lm_add_test(tst_lmupdatemanager SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmupdatemanager.cpp
    LIBS lmupdatecore lmhttpserver TIMEOUT 120 TSAN)
