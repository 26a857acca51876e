# The file registry and the file database, with the background checks of
# touched files.
lm_add_test(tst_lmfilemanager TIMEOUT 60 TSAN
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmfilemanager.cpp ${CMAKE_CURRENT_LIST_DIR}/lmtestwriter.h
    LIBS lmdata Qt5::Sql)
