# Synchronisation of the book manager step by step against the test book
# service: the cycle, sending local changes, applying the service's changes.
# Not a TSAN test: the two threads meet through Qt's queued events (see
# usermanager.cmake); the end-to-end synchronisation test is.
if(TARGET lmthriftservers)
    lm_add_test(tst_lmbooksyncparts TIMEOUT 120
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbooksyncparts.cpp
        LIBS lmdata lmthriftservers)
endif()
