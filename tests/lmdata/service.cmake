# Remote service interface: definition, clients, call protocol, and the
# separation of the service constants compiled into lmsvce and lmdata.
if(TARGET lmservice)
    lm_add_test(tst_lmservicedata TIMEOUT 60
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmservicedata.cpp
        LIBS lmservice Qt5::Core)
endif()
if(TARGET lmthriftservers)
    lm_add_test(tst_lmservicecalls TIMEOUT 60
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmservicecalls.cpp
        LIBS lmthriftservers lmservice Qt5::Core)
    lm_add_test(tst_lmserviceclients TIMEOUT 60
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmserviceclients.cpp
        LIBS lmthriftservers lmservice Qt5::Gui)
endif()

# The constants compiled into several libraries must not interpose. Two test
# libraries link lmservice_constants the way lmsvce does; the program links
# them, lmsvce and lmdata (all loaded, needed or not).
if(TARGET lmservice_constants AND TARGET lmsvce AND TARGET lmdata)
    foreach(_copy lmcopya lmcopyb)
        add_library(${_copy} SHARED ${CMAKE_CURRENT_LIST_DIR}/lmserviceconstcopy.cpp)
        target_compile_definitions(${_copy} PRIVATE LM_COPY_NAME=${_copy})
        target_link_libraries(${_copy} PRIVATE lmservice_constants)
        set_target_properties(${_copy} PROPERTIES AUTOMOC OFF)
    endforeach()
    lm_add_test(tst_lmserviceconstcopies TIMEOUT 60
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmserviceconstcopies.cpp
        LIBS lmcopya lmcopyb lmsvce lmdata lmservice_constants ${CMAKE_DL_LIBS})
    target_link_options(tst_lmserviceconstcopies PRIVATE "LINKER:--no-as-needed")

    add_test(NAME lmservice_symbols
        COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check_service_symbols.sh
                $<TARGET_FILE:lmsvce> $<TARGET_FILE:lmdata>)
endif()
