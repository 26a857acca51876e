# Render cache jumping far, beside one direct paint: bin/bench_rendercache [--pages N] [--delay MS]
add_executable(bench_rendercache ${CMAKE_CURRENT_LIST_DIR}/rendercache_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/lmview/lmtestdocview.h)
target_link_libraries(bench_rendercache PRIVATE lmview lmtestsupport Qt5::Widgets)
add_dependencies(bench_rendercache lmtestdocplugin)
