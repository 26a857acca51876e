# lmCalcFileSha1 beside sha1sum: bin/bench_sha1 [FILE] [--mib N]
add_executable(bench_sha1 ${CMAKE_CURRENT_LIST_DIR}/sha1_bench.cpp)
target_link_libraries(bench_sha1 PRIVATE lmcore Qt5::Core)
