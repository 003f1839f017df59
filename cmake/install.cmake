# Installation, in three components that packages take apart:
#   runtime  the cache library (on Windows also the utility DLL beside it);
#   dev      the public header, the library's link name, a CMake package
#            (find_package(orb_conf_wqcache) gives the imported target
#            orb_conf_wqcache::orb_conf_wqcache) and the pkg-config file
#            orb_conf_wqcache.pc;
#   tool     the wqcache tool, its manual page and bash completion, and its own
#            export set (orb_conf_wqcache::wqcache when installed), so that a
#            development package without the tool still loads.
# LICENSE goes to share/licenses/orb_conf_wqcache (WQ_INSTALL_LICENSE; a
# distribution's package carries it in its own place), README.md and CHANGELOG.md
# to the documentation directory (component doc). On Windows the tree is the
# zip's (cpack, cmake/windows-package.cmake): bin/ the DLLs, the tool and their
# PDBs; lib/ the import libraries (orb_conf_wqcache.lib for Microsoft-ABI
# linkers, the .dll.a files for mingw-w64), orb_conf_wqcache.def and the CMake
# package; include/; README.md, CHANGELOG.md and LICENSE at the top. Everything is relocatable:
# `cmake --install build --prefix DIR` works for any DIR. Installed programs and
# libraries are stripped unless the build type is Debug or WQ_INSTALL_STRIP is off
# (a distribution strips them itself, keeping the debugging symbols apart).
include(CMakePackageConfigHelpers)

set(WQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/orb_conf_wqcache)
set(WQ_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
option(WQ_INSTALL_LICENSE "Install LICENSE into share/licenses/orb_conf_wqcache" ON)
option(WQ_INSTALL_STRIP "Strip installed programs and libraries (not in Debug builds)" ON)

if(WQ_INSTALL_STRIP AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Before every install rule: as if `cmake --install --strip` had been asked for.
  foreach(_wq_component runtime dev tool)
    install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)" COMPONENT ${_wq_component})
  endforeach()
endif()

# Installed files carry no run path: the cache library needs nothing beside the
# system's libraries, and the tool links the utility library in. The build tree's
# run paths are for the build tree only.
set(CMAKE_SKIP_INSTALL_RPATH ON)

if(WIN32)
  set(WQ_INSTALL_LIBRARIES orb_conf_wqcache orb_conf_wqutilc)
else()
  set(WQ_INSTALL_LIBRARIES orb_conf_wqcache)
endif()
install(TARGETS ${WQ_INSTALL_LIBRARIES}
  EXPORT orb_conf_wqcacheTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/orb_conf_wqcache.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(WIN32)
  install(FILES ${CMAKE_SOURCE_DIR}/src/v120/cache/cache2/wqcache/orb_conf_wqcache.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  if(WQ_MSVC_IMPORT_LIBRARY_FILE)
    install(FILES ${WQ_MSVC_IMPORT_LIBRARY_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  endif()
  if(WQ_HAS_LD_PDB)
    foreach(_wq_target ${WQ_INSTALL_LIBRARIES})
      install(FILES $<TARGET_FILE_DIR:${_wq_target}>/$<TARGET_FILE_BASE_NAME:${_wq_target}>.pdb
              DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    endforeach()
    if(TARGET wqcache)
      install(FILES $<TARGET_FILE_DIR:wqcache>/wqcache.pdb DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
    endif()
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
          DESTINATION . COMPONENT doc)
else()
  install(FILES ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
endif()
if(WQ_INSTALL_LICENSE AND NOT WIN32)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/orb_conf_wqcache
          COMPONENT doc)
endif()
if(TARGET wqcache)
  install(TARGETS wqcache EXPORT orb_conf_wqcacheToolTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT tool)
  install(EXPORT orb_conf_wqcacheToolTargets
    NAMESPACE orb_conf_wqcache::
    DESTINATION ${WQ_INSTALL_CMAKEDIR}
    COMPONENT tool)
endif()

install(EXPORT orb_conf_wqcacheTargets
  NAMESPACE orb_conf_wqcache::
  DESTINATION ${WQ_INSTALL_CMAKEDIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/orb_conf_wqcacheConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcacheConfig.cmake
  INSTALL_DESTINATION ${WQ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcacheConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcacheConfig.cmake
  ${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcacheConfigVersion.cmake
  DESTINATION ${WQ_INSTALL_CMAKEDIR}
  COMPONENT dev)

# The .pc file holds plain paths: prefix is the directory installed into, made
# at install time so that `cmake --install build --prefix DIR` (and DESTDIR)
# yield a file that names DIR; libdir and includedir are below it.
foreach(_wq_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_wq_kind}}")
    set(WQ_PC_${_wq_kind} "${CMAKE_INSTALL_${_wq_kind}}")
  else()
    set(WQ_PC_${_wq_kind} "\${prefix}/${CMAKE_INSTALL_${_wq_kind}}")
  endif()
endforeach()
set(WQ_PC_PREFIX "@WQ_PC_INSTALLED_PREFIX@")
if(IS_ABSOLUTE "${WQ_INSTALL_PKGCONFIGDIR}")
  set(_wq_pc_destination "${WQ_INSTALL_PKGCONFIGDIR}")
else()
  set(_wq_pc_destination "\${CMAKE_INSTALL_PREFIX}/${WQ_INSTALL_PKGCONFIGDIR}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/orb_conf_wqcache.pc.in ${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcache.pc.install @ONLY)
install(CODE "
  set(WQ_PC_INSTALLED_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/cmake/orb_conf_wqcache.pc.install\"
                 \"${CMAKE_BINARY_DIR}/cmake/installed/orb_conf_wqcache.pc\" @ONLY)
  file(INSTALL DESTINATION \"${_wq_pc_destination}\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/cmake/installed/orb_conf_wqcache.pc\")
" COMPONENT dev)
