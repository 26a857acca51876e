# LmUpdateManager fetch and verify beside curl -o + md5sum:
# bin/bench_update [--mib N] [--runs R]. Needs the loopback HTTP server.
if(TARGET lmhttpserver AND TARGET lmupdatecore)
    add_executable(bench_update ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp)
    target_link_libraries(bench_update PRIVATE lmupdatecore lmhttpserver)
endif()
