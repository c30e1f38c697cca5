// The C++ runtime the programs are linked with. The router's programs carry the few pieces
// of it they use (operator new and delete, the library's failure paths) instead of loading
// the shared libstdc++, which costs every process about 1.3 MB of resident memory (its
// relocations and symbol tables, libm and libgcc_s with it) for code the programs never
// call. Built without exceptions, a library call that would have thrown (a length or range
// error, a failed mutex) cannot be handled by anyone: it ends the process through the
// handler set here, like an exception nothing caught would have.
#pragma once

namespace cxx_runtime {

// Called instead of throwing; must not return. With the shared runtime (sanitizer and test
// builds) it is the terminate handler.
using failure_handler = void (*)();
void on_failure(failure_handler handler);

}  // namespace cxx_runtime
