# Synchronisation of the book manager with the test book service: two
# devices end to end, with injected faults.
# A removal killed at each of its statements runs this program as a child
# that traces its own SQL statements.
find_package(SQLite3 REQUIRED)
if(TARGET lmthriftservers)
    lm_add_test(tst_lmbooksync TIMEOUT 300 TSAN
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbooksync.cpp
        LIBS lmdata lmthriftservers Qt5::Sql SQLite::SQLite3)
    target_compile_definitions(tst_lmbooksync PRIVATE
        LM_BOOKDB_FIXTURE="${CMAKE_CURRENT_LIST_DIR}/data/bookdb-fixture.sqlite")
endif()
