# Text finder beside grep and plain loops: bin/bench_finder [--pages N] [--chars N] [--word W]
add_executable(bench_finder ${CMAKE_CURRENT_LIST_DIR}/finder_bench.cpp)
target_link_libraries(bench_finder PRIVATE lmview lmtestsupport Qt5::Core)
add_dependencies(bench_finder lmtestdocplugin)
