# Synchronisation with the test book service beside a bare BookStoreClient
# and the sqlite3 tool: bin/bench_booksync [runs]. Needs the test servers.
if(TARGET lmthriftservers)
    add_executable(bench_booksync ${CMAKE_CURRENT_LIST_DIR}/booksync_bench.cpp)
    target_link_libraries(bench_booksync PRIVATE lmdata lmthriftservers Qt5::Core Qt5::Sql)
endif()
