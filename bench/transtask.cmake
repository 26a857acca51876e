# Transfer tasks beside a bare LmFTClient copy and socat:
# bin/bench_transtask [--mib N] [--runs R]. Needs the test servers.
if(TARGET lmftservers AND TARGET lmthriftservers)
    add_executable(bench_transtask ${CMAKE_CURRENT_LIST_DIR}/transtask_bench.cpp)
    target_link_libraries(bench_transtask PRIVATE lmdata lmftservers lmthriftservers Qt5::Core Qt5::Network)
endif()
