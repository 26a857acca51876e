# File registry lookups and registrations beside the sqlite3 tool:
# bin/bench_filemanager
add_executable(bench_filemanager ${CMAKE_CURRENT_LIST_DIR}/filemanager_bench.cpp)
target_link_libraries(bench_filemanager PRIVATE lmdata Qt5::Core Qt5::Sql)
