// Allocation failures. The programs are built without exceptions (half the flash of the
// unwinding tables and landing pads, and no exception is ever meant to cross a module), so a
// failed operator new does not unwind: it calls the new handler installed here, which writes
// the message of the innermost allocation_note of the failing thread, or
// "FERROX: out of memory, exiting", and ends the process with status 1.
#pragma once

// While it lives, an allocation failure on this thread is reported with `message`.
struct allocation_note {
    const char* previous;
    explicit allocation_note(const char* message);
    ~allocation_note();
    allocation_note(const allocation_note&) = delete;
    allocation_note& operator=(const allocation_note&) = delete;
};

// Installs the handler; called first thing in main.
void install_out_of_memory_handler();
