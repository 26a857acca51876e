# Synchronisation of the book manager step by step against the test book
# service: the cycle, sending local changes, applying the service's changes.
if(TARGET lmthriftservers)
    lm_add_test(tst_lmbooksyncparts TIMEOUT 300 TSAN
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbooksyncparts.cpp
        LIBS lmdata lmthriftservers)
endif()
