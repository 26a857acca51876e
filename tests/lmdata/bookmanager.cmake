# The book manager: book database, rows and loaders, library operations.
lm_add_test(tst_lmbookdb TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbookdb.cpp
    LIBS lmdata Qt5::Sql)
target_compile_definitions(tst_lmbookdb PRIVATE
    LM_BOOKDB_FIXTURE="${CMAKE_CURRENT_LIST_DIR}/data/bookdb-fixture.sqlite")
lm_add_test(tst_lmlibraryops TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmlibraryops.cpp
    LIBS lmdata)
lm_add_test(tst_lmbookdbthreads TIMEOUT 120 TSAN
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbookdbthreads.cpp
    LIBS lmdata Qt5::Sql)
# Documents, undo stacks and covers, with the test document plug-in.
lm_add_test(tst_lmbookdocuments TIMEOUT 60 TSAN
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbookdocuments.cpp
    LIBS lmdata)
