# Random histories of three devices against the test book service, each
# checked once the devices have synchronised until nothing changes
# (scripts/booksynccheck.sh runs thousands of seeds).
if(TARGET lmthriftservers)
    lm_add_test(tst_lmbooksynccheck TIMEOUT 300 TSAN
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbooksynccheck.cpp ${CMAKE_CURRENT_LIST_DIR}/lmsyncdevice.h
        LIBS lmdata lmthriftservers Qt5::Sql)
endif()
