# What `cmake --install` (or `DESTDIR=... ninja install`) puts into the tree the OpenWrt
# package is made from: the three programs in sbin. Their scripts and default configs
# belong to the package (packaging/openwrt/ferrox/files), not to the build.
set(FERROX_PROGRAMS ferrox_master portwatch clockfeed)
foreach(p IN LISTS FERROX_PROGRAMS)
  if(TARGET ${p})  # FERROX_NO_CLOUD_LIBS builds only clockfeed
    install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
endforeach()

# The version the programs print: generated, so that project() stays its only source.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
  ${CMAKE_BINARY_DIR}/generated/ferrox_version.h @ONLY)
