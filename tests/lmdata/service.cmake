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
endif()
if(TARGET lmthriftservers)
    lm_add_test(tst_lmserviceclients TIMEOUT 60
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmserviceclients.cpp
        LIBS lmthriftservers lmservice Qt5::Gui)
endif()
