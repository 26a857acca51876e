# The Deflate64 inflater is internal to lmcore (hidden): its tests, the
# fuzz replay and the benchmark compile it in from source.
add_library(lminflate64_internal STATIC ${CMAKE_SOURCE_DIR}/lmcore/lmcore/lminflate64.cpp)
target_include_directories(lminflate64_internal PUBLIC ${CMAKE_SOURCE_DIR}/lmcore/lmcore)
target_link_libraries(lminflate64_internal PUBLIC ZLIB::ZLIB)

lm_add_test(tst_lminflate64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lminflate64.cpp
            LIBS lminflate64_internal Qt5::Core)
