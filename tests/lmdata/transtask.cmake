# Transfer tasks and lists against the test file-record service and a
# file-transfer host on 127.0.0.1.
if(TARGET lmthriftservers AND TARGET lmftservers)
    lm_add_test(tst_lmtranstask TIMEOUT 120 TSAN
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmtranstask.cpp ${CMAKE_CURRENT_LIST_DIR}/lmtesttransfer.h
        LIBS lmdata lmthriftservers lmftservers Qt5::Network)
endif()
if(TARGET lmthriftservers AND TARGET lmftservers)
    lm_add_test(tst_lmtranslist TIMEOUT 120 TSAN
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmtranslist.cpp ${CMAKE_CURRENT_LIST_DIR}/lmtesttransfer.h
            ${CMAKE_CURRENT_LIST_DIR}/lmtestwriter.h
        LIBS lmdata lmthriftservers lmftservers Qt5::Network Qt5::Sql)
endif()
