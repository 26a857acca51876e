# The user database: remembered sign-ins, their row signs and protected passwords.
lm_add_test(tst_lmuserdb TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmuserdb.cpp
    LIBS lmdata Qt5::Sql)
