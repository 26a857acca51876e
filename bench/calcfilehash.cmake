# LmCalcFileHash on thread pools beside sha1sum:
# bin/bench_calcfilehash [--files N] [--kib K] [--runs R]
add_executable(bench_calcfilehash ${CMAKE_CURRENT_LIST_DIR}/calcfilehash_bench.cpp)
target_link_libraries(bench_calcfilehash PRIVATE lmdata Qt5::Core)
