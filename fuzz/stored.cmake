# Stored and synchronised data: annotation data of a book, the data-stream
# forms of the document values, and the meta file of a temporary transfer file.
lm_add_fuzzer(fuzz_annotations SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_annotations.cpp LIBS lmcore Qt5::Core)
lm_add_fuzzer(fuzz_docstreams SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_docstreams.cpp LIBS lmcore Qt5::Core)
lm_add_fuzzer(fuzz_fttemp_meta SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_fttemp_meta.cpp LIBS lmsvce lmcore Qt5::Core)
