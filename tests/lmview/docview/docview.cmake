lm_add_test(tst_lmabstractdocview
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmabstractdocview.cpp ${CMAKE_CURRENT_LIST_DIR}/../lmtestdocview.h
    LIBS lmview TIMEOUT 60 TSAN)
