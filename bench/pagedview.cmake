# Paged view on a long book, beside its references: bin/bench_pagedview [--pages N]
add_executable(bench_pagedview ${CMAKE_CURRENT_LIST_DIR}/pagedview_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/lmview/paged/lmpagedtestutil.h ${CMAKE_SOURCE_DIR}/tests/lmview/paged/lmpagedviewfixture.h)
target_link_libraries(bench_pagedview PRIVATE lmview lmtestsupport Qt5::Widgets)
add_dependencies(bench_pagedview lmtestdocplugin)
