# Warnings for our own targets: every target defined in the folders of this source tree
# (not the GoogleTest sources a cross build compiles from elsewhere) gets -Wall -Wextra,
# and -Werror with FERROX_WERROR.
#
# With FERROX_FORMAT_CHECKS (as libubox builds): every format string is a literal the
# compiler checks against its arguments, and every function with external linkage is
# declared in a header (file-local ones have internal linkage).
option(FERROX_FORMAT_CHECKS "Literal, compiler-checked format strings; declared functions" ON)
set(FERROX_FORMAT_FLAGS -Wformat=2 -Werror=format-nonliteral -Werror=format-security
    -Wmissing-declarations)

function(ferrox_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    ferrox_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(ferrox_apply_warnings)
  set(flags -Wall -Wextra)
  if(FERROX_WERROR)
    list(APPEND flags -Werror)
  endif()
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir IN LISTS dirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" NORMALIZE ours)
    if(NOT ours)
      continue()
    endif()
    ferrox_targets_under(${dir} targets)
    foreach(t IN LISTS targets)
      get_target_property(kind ${t} TYPE)
      if(kind MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        target_compile_options(${t} PRIVATE ${flags})
        if(FERROX_FORMAT_CHECKS)
          target_compile_options(${t} PRIVATE ${FERROX_FORMAT_FLAGS})
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()
