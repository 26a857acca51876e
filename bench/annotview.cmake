# The annotation panel beside a QStandardItemModel in a QTreeView:
# bin/bench_annotview [--count N] [--moved M] [--runs R]
add_executable(bench_annotview ${CMAKE_CURRENT_LIST_DIR}/annotview_bench.cpp)
target_link_libraries(bench_annotview PRIVATE lmview Qt5::Widgets)
