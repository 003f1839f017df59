# Installation: the two shared libraries, the public header, the wqcache tool, a
# CMake package (find_package(orb_conf_wqcache) gives the imported target
# orb_conf_wqcache::orb_conf_wqcache) and the pkg-config file orb_conf_wqcache.pc.
# Everything is relocatable: `cmake --install build --prefix DIR` works for any DIR.
include(CMakePackageConfigHelpers)

set(WQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/orb_conf_wqcache)
set(WQ_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installed binaries find their libraries relative to themselves.
if(NOT WIN32 AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  file(RELATIVE_PATH _wq_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  if(APPLE)
    set(_wq_origin @loader_path)
  else()
    set(_wq_origin $ORIGIN)
  endif()
  set_target_properties(orb_conf_wqcache PROPERTIES INSTALL_RPATH "${_wq_origin}")
  if(TARGET wqcache)
    set_target_properties(wqcache PROPERTIES INSTALL_RPATH "${_wq_origin}/${_wq_bin_to_lib}")
  endif()
endif()

install(TARGETS orb_conf_wqcache orb_conf_wqutilc
  EXPORT orb_conf_wqcacheTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/orb_conf_wqcache.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET wqcache)
  install(TARGETS wqcache EXPORT orb_conf_wqcacheTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT orb_conf_wqcacheTargets
  NAMESPACE orb_conf_wqcache::
  DESTINATION ${WQ_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/orb_conf_wqcacheConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcacheConfig.cmake
  INSTALL_DESTINATION ${WQ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcacheConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcacheConfig.cmake
  ${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcacheConfigVersion.cmake
  DESTINATION ${WQ_INSTALL_CMAKEDIR})

# The .pc file names its prefix relative to its own directory.
if(IS_ABSOLUTE "${WQ_INSTALL_PKGCONFIGDIR}")
  set(WQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _wq_pc_to_prefix /prefix/${WQ_INSTALL_PKGCONFIGDIR} /prefix)
  set(WQ_PC_PREFIX "\${pcfiledir}/${_wq_pc_to_prefix}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/orb_conf_wqcache.pc.in ${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcache.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcache.pc DESTINATION ${WQ_INSTALL_PKGCONFIGDIR})
