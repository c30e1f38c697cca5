/*
 * Keeps the current out-of-memory message per thread; notes nest like a stack, so they must be
 * destroyed in reverse order of creation.
 */
#include "gateway/records/memory.h"

#include <new>

#include "gateway/records/stop.h"
#include "platform/log/log.h"

namespace {

thread_local const char* note = nullptr;

// Must not return: operator new would try again and call it in a loop.
[[noreturn]] void out_of_memory()
{
    FLOG_FATAL("%s", note ? note : "FERROX: out of memory, exiting\n");
    // Other threads may be running: no static destructors under them.
    end_process_now(1);
}

}  // namespace

allocation_note::allocation_note(const char* message) : previous(note)
{
    note = message;
}

allocation_note::~allocation_note()
{
    note = previous;
}

void install_out_of_memory_handler()
{
    std::set_new_handler(out_of_memory);
}
