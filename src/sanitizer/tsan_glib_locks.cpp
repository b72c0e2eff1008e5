// Linked into every program of a ThreadSanitizer build, and only there.
//
// glib's mutexes and condition variables are futex-based on Linux, so ThreadSanitizer sees none
// of the hand-overs libraries make through them: each hand-over of data between their threads
// is a race report to be symbolised and then suppressed. These definitions take the place of
// glib's for every library that calls them through its symbol table (glib's own
// internal calls do not), call glib's, and tell ThreadSanitizer what each one orders: what a
// thread did before unlocking happens before what the next holder does after locking.
#include <sanitizer/tsan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>

namespace {

// The calls below only ever pass these pointers on: glib's types are not needed.
using MutexFn = void (*)(void*);
using TryLockFn = int (*)(void*);
using WaitFn = void (*)(void*, void*);
using WaitUntilFn = int (*)(void*, void*, std::int64_t);
using RefCountDecFn = int (*)(int*);

template <typename Fn>
Fn glib(const char* name) {
    void* fn = dlsym(RTLD_NEXT, name);
    if (!fn) std::abort();  // only reached from a caller that linked glib
    return reinterpret_cast<Fn>(fn);
}

}  // namespace

extern "C" {

void g_mutex_lock(void* mutex) {
    static const auto real = glib<MutexFn>("g_mutex_lock");
    real(mutex);
    __tsan_acquire(mutex);
}

int g_mutex_trylock(void* mutex) {
    static const auto real = glib<TryLockFn>("g_mutex_trylock");
    const int locked = real(mutex);
    if (locked) __tsan_acquire(mutex);
    return locked;
}

void g_mutex_unlock(void* mutex) {
    static const auto real = glib<MutexFn>("g_mutex_unlock");
    __tsan_release(mutex);
    real(mutex);
}

// A wait gives the mutex up and takes it back; a signal or broadcast orders what its sender did
// before it for the waiter that wakes.
void g_cond_wait(void* cond, void* mutex) {
    static const auto real = glib<WaitFn>("g_cond_wait");
    __tsan_release(mutex);
    real(cond, mutex);
    __tsan_acquire(mutex);
    __tsan_acquire(cond);
}

int g_cond_wait_until(void* cond, void* mutex, std::int64_t end_time) {
    static const auto real = glib<WaitUntilFn>("g_cond_wait_until");
    __tsan_release(mutex);
    const int signalled = real(cond, mutex, end_time);
    __tsan_acquire(mutex);
    __tsan_acquire(cond);
    return signalled;
}

void g_cond_signal(void* cond) {
    static const auto real = glib<MutexFn>("g_cond_signal");
    __tsan_release(cond);
    real(cond);
}

void g_cond_broadcast(void* cond) {
    static const auto real = glib<MutexFn>("g_cond_broadcast");
    __tsan_release(cond);
    real(cond);
}

// Reference counts: every release happens before the free that the last one allows.
int g_atomic_ref_count_dec(int* count) {
    static const auto real = glib<RefCountDecFn>("g_atomic_ref_count_dec");
    __tsan_release(count);
    const int last = real(count);
    if (last) __tsan_acquire(count);
    return last;
}

}  // extern "C"
