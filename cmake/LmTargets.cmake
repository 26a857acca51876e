# Helpers shared by the library, test, benchmark and fuzz directories.

# Every file matching the patterns, re-globbed when files are added.
function(lm_glob OUT)
    file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
    list(SORT _files)
    set(${OUT} ${_files} PARENT_SCOPE)
endfunction()

# The same, also in every folder below the patterns' folders.
function(lm_glob_recurse OUT)
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${ARGN})
    list(SORT _files)
    set(${OUT} ${_files} PARENT_SCOPE)
endfunction()

# Compiles the .proto files into TARGET; EXPORT names the macro that marks
# the generated classes exported (defined to default visibility).
function(lm_add_protos TARGET EXPORT)
    set(_protos ${ARGN})
    if(NOT _protos)
        return()
    endif()
    set(_out ${CMAKE_BINARY_DIR}/gen/message)
    file(MAKE_DIRECTORY ${_out})
    target_sources(${TARGET} PRIVATE ${_protos})
    # APPEND_PATH: each schema's directory is its import path, so it is
    # registered under its bare file name and its generated files land
    # directly in gen/message.
    protobuf_generate(TARGET ${TARGET} LANGUAGE cpp APPEND_PATH
        PROTOC_OUT_DIR ${_out}
        EXPORT_MACRO ${EXPORT})
    target_include_directories(${TARGET} PUBLIC ${_out})
    target_compile_definitions(${TARGET} PUBLIC "${EXPORT}=__attribute__((visibility(\"default\")))")
    target_link_libraries(${TARGET} PUBLIC protobuf::libprotobuf)
endfunction()

# Includes every *.cmake fragment of the current source directory, so that
# each area of tests, benchmarks or fuzz targets keeps its own file.
macro(lm_include_fragments)
    file(GLOB _lm_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
    list(SORT _lm_fragments)
    foreach(_f ${_lm_fragments})
        include(${_f})
    endforeach()
endmacro()

# The same for a directory whose areas sit in folders of their own
# (tests/lmview/docview/*.cmake, ...).
macro(lm_include_fragments_recurse)
    file(GLOB_RECURSE _lm_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
    list(SORT _lm_fragments)
    foreach(_f ${_lm_fragments})
        include(${_f})
    endforeach()
endmacro()

# A shared library of the system from the sources in DIR/<name>/ and the
# folders below it (and the .proto files in DIR/message/). EXPORT_DEF is
# defined while building it so that its export macro exports rather than
# imports.
function(lm_add_library NAME EXPORT_DEF)
    lm_glob_recurse(_src ${CMAKE_CURRENT_SOURCE_DIR}/${NAME}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${NAME}/*.c
                 ${CMAKE_CURRENT_SOURCE_DIR}/${NAME}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/${NAME}/*.qrc)
    if(NOT _src MATCHES "\\.(cpp|c)(;|$)")
        # A library with no Parts built yet is still a real (empty) library.
        set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_empty.cpp)
        file(WRITE ${_empty} "// no sources yet\n")
        list(APPEND _src ${_empty})
    endif()
    add_library(${NAME} SHARED ${_src})
    target_compile_definitions(${NAME} PRIVATE ${EXPORT_DEF})
    target_include_directories(${NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    set_target_properties(${NAME} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1)
endfunction()
