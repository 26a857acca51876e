# Filling a shelf of 1,000 books beside the sqlite3 tool: bin/bench_bookmanager
add_executable(bench_bookmanager ${CMAKE_CURRENT_LIST_DIR}/bookmanager_bench.cpp)
target_link_libraries(bench_bookmanager PRIVATE lmdata Qt5::Core Qt5::Sql)
