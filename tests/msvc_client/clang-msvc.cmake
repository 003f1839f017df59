# A Microsoft-ABI consumer's toolchain: clang --target=WQ_MSVC_ARCH-pc-windows-msvc
# (x86_64 or i686) with lld-link, and no C runtime (Microsoft's libraries are not
# at hand): the program brings its own entry point and import library for kernel32.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT WQ_MSVC_ARCH)
  set(WQ_MSVC_ARCH x86_64)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${WQ_MSVC_ARCH})
find_program(CMAKE_C_COMPILER NAMES clang clang-19 clang-16 clang-15 clang-14 REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${WQ_MSVC_ARCH}-pc-windows-msvc)
# Nothing to link a test program against before the project brings kernel32.lib:
# CMake's own check would fail, and with it its look at the pointer's size.
set(CMAKE_C_COMPILER_WORKS ON)
if(WQ_MSVC_ARCH STREQUAL "x86_64")
  set(CMAKE_SIZEOF_VOID_P 8)
else()
  set(CMAKE_SIZEOF_VOID_P 4)
endif()
set(CMAKE_C_FLAGS_INIT "-ffreestanding -fno-stack-protector")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld-link -nostdlib -Wl,/nodefaultlib -Wl,/subsystem:console")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
