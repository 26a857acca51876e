# LmFTClient upload and download on loopback beside a plain TCP copy with
# socat: bin/bench_ftclient [--mib N] [--runs R]. Needs the test servers.
if(TARGET lmftservers)
    add_executable(bench_ftclient ${CMAKE_CURRENT_LIST_DIR}/ftclient_bench.cpp)
    target_link_libraries(bench_ftclient PRIVATE lmsvce lmftservers Qt5::Core Qt5::Network)
endif()
