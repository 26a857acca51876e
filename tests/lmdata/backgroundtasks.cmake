# Not marked TSAN: the tasks hand every result to the GUI thread through
# Qt's event queue, and ThreadSanitizer reports those hand-offs (Qt 5's
# QMutex-guarded post-event queue, QThread::wait) as races in Qt itself.
# The file hashing task and the document task on thread pools, with the test
# document plug-in.
lm_add_test(tst_lmbackgroundtasks TIMEOUT 60
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lmbackgroundtasks.cpp
    LIBS lmdata)
