// The pieces of the C++ runtime the programs use, in place of the static libstdc++'s own:
// theirs throw, which would link in the exception machinery (the unwinder, the type
// information, the demangler of the verbose terminate handler: some 100 kB on the router)
// for failures this build can only end the process on. Linked into the programs only, never
// into the tests, which keep the shared runtime and its exceptions.
#if __has_include(<bits/functexcept.h>)
#include <bits/functexcept.h>  // libstdc++'s declarations of what is replaced below
#endif
#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/cxx_runtime/runtime_failure.h"

namespace {

// The standard's loop: the new handler may free memory and let the allocation try again;
// the programs' handlers end the process.
void* allocate(std::size_t size)
{
    for (;;) {
        if (void* p = std::malloc(size ? size : 1))
            return p;
        std::new_handler h = std::get_new_handler();
        if (!h)
            cxx_runtime::fail("out of memory");
        h();
    }
}

}  // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}

void* operator new[](std::size_t size)
{
    return allocate(size);
}

namespace {

// Without a new handler, a failure is a null pointer, as the caller asked.
void* allocate_or_null(std::size_t size) noexcept
{
    for (;;) {
        if (void* p = std::malloc(size ? size : 1))
            return p;
        std::new_handler h = std::get_new_handler();
        if (!h)
            return nullptr;
        h();
    }
}

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

// The guards of function-local statics (the Itanium C++ ABI, which MIPS and x86 follow): the
// first byte says "initialised" and is what the compiled code tests before calling here; the
// second says "being initialised" while one thread runs the initialiser, the others wait.
namespace {
pthread_mutex_t guard_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t guard_done = PTHREAD_COND_INITIALIZER;
}  // namespace

// The ABI's names, declared as this file defines them (cxxabi.h types the guard otherwise).
extern "C" int __cxa_guard_acquire(std::uint64_t* guard);
extern "C" void __cxa_guard_release(std::uint64_t* guard);
extern "C" void __cxa_guard_abort(std::uint64_t* guard);

extern "C" int __cxa_guard_acquire(std::uint64_t* guard)
{
    auto* bytes = reinterpret_cast<unsigned char*>(guard);
    if (__atomic_load_n(bytes, __ATOMIC_ACQUIRE))
        return 0;
    pthread_mutex_lock(&guard_mutex);
    while (bytes[1])
        pthread_cond_wait(&guard_done, &guard_mutex);
    const bool first = !__atomic_load_n(bytes, __ATOMIC_RELAXED);
    if (first)
        bytes[1] = 1;
    pthread_mutex_unlock(&guard_mutex);
    return first ? 1 : 0;
}

extern "C" void __cxa_guard_release(std::uint64_t* guard)
{
    auto* bytes = reinterpret_cast<unsigned char*>(guard);
    pthread_mutex_lock(&guard_mutex);
    bytes[1] = 0;
    __atomic_store_n(bytes, 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&guard_done);
    pthread_mutex_unlock(&guard_mutex);
}

// Never reached without exceptions; part of the protocol all the same.
extern "C" void __cxa_guard_abort(std::uint64_t* guard)
{
    auto* bytes = reinterpret_cast<unsigned char*>(guard);
    pthread_mutex_lock(&guard_mutex);
    bytes[1] = 0;
    pthread_cond_broadcast(&guard_done);
    pthread_mutex_unlock(&guard_mutex);
}

#if defined(_LIBCPP_VERSION)
// libc++ (the musl build): without exceptions its headers end every path that would have
// thrown here; the library lets a program put its own in place of the one that prints and
// aborts.
namespace std {
inline namespace _LIBCPP_ABI_NAMESPACE {
[[noreturn]] void __libcpp_verbose_abort(const char* format, ...)
{
    char what[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    cxx_runtime::fail(what);
}
}  // namespace _LIBCPP_ABI_NAMESPACE
}  // namespace std
#else
// What the library's headers call where they would throw (bits/functexcept.h).
namespace std {

void __throw_bad_alloc()
{
    std::new_handler h = std::get_new_handler();
    if (h)
        h();
    cxx_runtime::fail("out of memory");
}

void __throw_bad_array_new_length()
{
    __throw_bad_alloc();
}

void __throw_length_error(const char* what)
{
    cxx_runtime::fail(what);
}

void __throw_logic_error(const char* what)
{
    cxx_runtime::fail(what);
}

void __throw_out_of_range(const char* what)
{
    cxx_runtime::fail(what);
}

void __throw_out_of_range_fmt(const char* what, ...)
{
    cxx_runtime::fail(what);
}

void __throw_invalid_argument(const char* what)
{
    cxx_runtime::fail(what);
}

void __throw_runtime_error(const char* what)
{
    cxx_runtime::fail(what);
}

void __throw_system_error(int)
{
    cxx_runtime::fail("system error");
}

void __throw_bad_function_call()
{
    cxx_runtime::fail("bad function call");
}

void __throw_bad_cast()
{
    cxx_runtime::fail("bad cast");
}

}  // namespace std
#endif
