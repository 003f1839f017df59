# The Windows zip, made by `cpack` in the build directory:
# orb_conf_wqcache-VERSION-win64.zip (win32 for the x86 build), one folder of
# that name holding the install tree (cmake/install.cmake). A consumer unpacks
# it and names the folder in CMAKE_PREFIX_PATH.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(WQ_PACKAGE_ARCH win64)
else()
  set(WQ_PACKAGE_ARCH win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${WQ_PACKAGE_ARCH})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
include(CPack)
