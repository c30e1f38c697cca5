// Starting the gateway's long-lived threads with stacks sized for what they use, instead of
// the C library's default (8 MB of address space each with glibc, 128 kB with musl).
#pragma once

#include <pthread.h>

#include <cstddef>

// Starts fn(arg) on a new thread with a stack of `stack_bytes` (rounded up to the system's
// minimum), named `name` (at most 15 characters; what top -H and ps -T show); detached
// threads leave `handle` unset when it is null. True when it started.
bool start_thread(pthread_t* handle, void* (*fn)(void*), void* arg, std::size_t stack_bytes,
                  const char* name, bool detached = false);
