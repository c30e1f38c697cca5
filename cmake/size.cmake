# Program size: the router's flash holds the stripped programs. Every build but the
# sanitizer ones drops unused functions and data at link time; the Release build (the one
# the OpenWrt SDK makes) is also linked with link-time optimisation, which takes off another
# 30 % (ferrox_master) to 60 % (clockfeed). On MIPS the assembler's .pdr debugging sections are left out and segments
# are laid out for the router's 4 kB pages instead of padding the file to 64 kB.
option(FERROX_SIZE_GC "Drop unused functions and data at link time" ON)
option(FERROX_LTO "Link-time optimisation for the Release build" ON)
set(FERROX_PAGE_SIZE 4096 CACHE STRING "MIPS only: the target's page size for the segment layout")

# The programs and their libraries are built without exceptions: none is thrown or caught
# in them (an allocation failure ends the process through the new handler), and the
# unwinding tables and landing pads were a sixth of ferrox_master on the router. The tests'
# own sources keep them (GoogleTest); ferrox_test adds -fexceptions back.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)

if(FERROX_SIZE_GC AND NOT FERROX_SANITIZE)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wa,-mno-pdr)
  add_link_options(-Wl,-z,max-page-size=${FERROX_PAGE_SIZE})
endif()
if(FERROX_LTO AND NOT FERROX_SANITIZE)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT ferrox_ipo OUTPUT ferrox_ipo_error LANGUAGES C CXX)
  if(ferrox_ipo)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
  else()
    message(STATUS "No link-time optimisation: ${ferrox_ipo_error}")
  endif()
endif()

# The programs carry the C++ runtime pieces they use (platform/cxx_runtime) and link the rest
# of libstdc++ and libgcc statically, so that no process loads the shared libstdc++: that
# costs about 1.3 MB resident per process (its relocations, symbol tables, libm, libgcc_s)
# against some 10 kB of the runtime in each program. Not with the sanitizers, whose own
# runtimes replace operator new; the tests always use the shared runtime.
if(FERROX_SANITIZE)
  set(FERROX_STATIC_RUNTIME OFF)
else()
  option(FERROX_STATIC_RUNTIME "Link the programs with their own C++ runtime pieces, no libstdc++.so" ON)
endif()
function(ferrox_program target)
  target_link_libraries(${target} PRIVATE platform_cxx_runtime)
  if(FERROX_STATIC_RUNTIME)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/cxx_runtime/replacements.cpp)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
