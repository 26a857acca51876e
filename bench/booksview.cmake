# The book list with a large shelf beside a QListView over a
# QStandardItemModel: bin/bench_booksview [--count N]
add_executable(bench_booksview ${CMAKE_CURRENT_LIST_DIR}/booksview_bench.cpp)
target_link_libraries(bench_booksview PRIVATE lmview Qt5::Widgets)
