# ZIP opening and reading through LmUnzipFile; raw Deflate/Deflate64 inflation.
lm_add_fuzzer(fuzz_unzip SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_unzip.cpp LIBS lmcore Qt5::Core)
lm_add_fuzzer(fuzz_inflate64
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_inflate64.cpp
                      ${CMAKE_SOURCE_DIR}/lmcore/lmcore/lminflate64.cpp
              LIBS ZLIB::ZLIB)
target_include_directories(fuzz_inflate64 PRIVATE ${CMAKE_SOURCE_DIR}/lmcore/lmcore)
