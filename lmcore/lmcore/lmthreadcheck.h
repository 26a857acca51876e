#ifndef LMTHREADCHECK_H
#define LMTHREADCHECK_H

// Hand-offs that ThreadSanitizer cannot see by itself. Qt 5 is not
// instrumented and orders its event queue, its thread pool and
// QThread::wait() with futex-based locks of its own, so data of ours that
// crosses from one thread to another only through Qt looks unordered.
// Where no std::mutex of ours orders it, the sending side calls
// lmThreadHandOff(object) just before handing object over (a pool's start,
// a queued invocation, the end of a thread that is then waited for) and the
// receiving side lmThreadTakeOver(object) first thing. ThreadSanitizer then
// orders what came before the first with what follows the second, exactly
// as Qt does, and checks every other access as usual. Both compile to
// nothing in other builds.

#if defined(__SANITIZE_THREAD__)
#define LM_THREAD_CHECK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LM_THREAD_CHECK 1
#endif
#endif

#ifdef LM_THREAD_CHECK
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

inline void lmThreadHandOff(const void* object)
{
    __tsan_release(const_cast<void*>(object));
}

inline void lmThreadTakeOver(const void* object)
{
    __tsan_acquire(const_cast<void*>(object));
}
#else
inline void lmThreadHandOff(const void*) {}
inline void lmThreadTakeOver(const void*) {}
#endif

#endif // LMTHREADCHECK_H
