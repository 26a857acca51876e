# Fluid view painting and section switches beside the bare web engine: bin/bench_fluidview
add_executable(bench_fluidview ${CMAKE_CURRENT_LIST_DIR}/fluidview_bench.cpp
    ${CMAKE_SOURCE_DIR}/tests/lmview/fluid/lmfluidviewfixture.h)
target_link_libraries(bench_fluidview PRIVATE lmview lmtestsupport Qt5::Widgets Qt5::Test)
add_dependencies(bench_fluidview lmtestdocplugin)
