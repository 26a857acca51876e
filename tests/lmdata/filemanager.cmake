# The file registry and the file database.
lm_add_test(tst_lmfilemanager TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmfilemanager.cpp
    LIBS lmdata Qt5::Sql)
