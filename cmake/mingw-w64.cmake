# Cross-compilation for Windows with Debian's mingw-w64 (the posix thread model,
# which std::mutex and std::thread need), included by mingw-w64-x86_64.cmake and
# mingw-w64-i686.cmake once they have set CMAKE_SYSTEM_PROCESSOR and
# WQ_MINGW_TRIPLET. The runtime libraries are linked statically, so the DLLs and
# programs need nothing beside them but each other. Tests run through wine when
# it is installed.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER NAMES ${WQ_MINGW_TRIPLET}-gcc-posix ${WQ_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${WQ_MINGW_TRIPLET}-g++-posix ${WQ_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${WQ_MINGW_TRIPLET}-windres)
find_program(WQ_MINGW_OBJDUMP NAMES ${WQ_MINGW_TRIPLET}-objdump)

# Libraries and headers come from mingw-w64's tree, never the build machine's.
# Packages too; but a consumer's own prefixes (CMAKE_PREFIX_PATH, where an
# unpacked orb_conf_wqcache is named) are roots of their own, which CMake does
# not re-root under the others, so find_package looks there as well.
set(CMAKE_FIND_ROOT_PATH /usr/${WQ_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

find_program(WQ_WINE NAMES wine wine64)
if(WQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WQ_WINE})
endif()
