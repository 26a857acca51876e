# Signatures and deltas beside rdiff: bin/bench_rsyncdiff [--mb N]
add_executable(bench_rsyncdiff ${CMAKE_CURRENT_LIST_DIR}/rsyncdiff_bench.cpp)
target_link_libraries(bench_rsyncdiff PRIVATE lmcore Qt5::Core)
