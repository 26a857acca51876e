# The signed-in user, service profiles and sign-in records.
lm_add_test(tst_lmuserinfo TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmuserinfo.cpp
    LIBS lmdata)
