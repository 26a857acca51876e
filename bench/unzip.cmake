# Reading a large Deflate64 and Deflate entry, beside `7z t -mmt1` and `unzip -t`.
add_executable(bench_unzip ${CMAKE_CURRENT_LIST_DIR}/bench_unzip.cpp
               ${CMAKE_SOURCE_DIR}/lmcore/lmcore/lminflate64.cpp)
target_include_directories(bench_unzip PRIVATE ${CMAKE_SOURCE_DIR}/tests/lmcore
                           ${CMAKE_SOURCE_DIR}/lmcore/lmcore)
target_link_libraries(bench_unzip PRIVATE lmcore Qt5::Core ZLIB::ZLIB)
