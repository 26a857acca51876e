# File-record service calls of the file manager against the test FileStore.
if(TARGET lmthriftservers)
    lm_add_test(tst_lmfilerecord TSAN TIMEOUT 120
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmfilerecord.cpp
        LIBS lmdata lmthriftservers Qt5::Network)
endif()
