# What the Windows files carry beyond the code, included by CMakeLists.txt on
# Windows: version resources, the import library for Microsoft's toolchain,
# the PDB beside each DLL and the tool, Control Flow Guard where the compiler has it.

# Programs export nothing: CMake's link rule for mingw makes an import library
# for every program all the same, which nothing links against.
foreach(_wq_lang C CXX)
  string(REPLACE " -Wl,--out-implib,<TARGET_IMPLIB>" "" CMAKE_${_wq_lang}_LINK_EXECUTABLE
         "${CMAKE_${_wq_lang}_LINK_EXECUTABLE}")
endforeach()

# Control Flow Guard: the compiler checks every indirect call against the table
# the linker writes. mingw-w64's GCC has no such option (clang has -mguard=cf).
include(CheckCCompilerFlag)
set(CMAKE_REQUIRED_LINK_OPTIONS -mguard=cf)
check_c_compiler_flag(-mguard=cf WQ_HAS_GUARD_CF)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(WQ_HAS_GUARD_CF)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-mguard=cf>)
  add_link_options(-mguard=cf)
endif()

# Debug information that Windows debuggers read: GCC writes DWARF only, which
# gdb reads, not CodeView; GNU ld makes a PDB of the public symbols from it
# (function names and addresses, no lines or types), which WinDbg and Visual
# Studio find through the file's debug directory. Where ld cannot, none.
include(CheckLinkerFlag OPTIONAL RESULT_VARIABLE _wq_has_check_linker_flag)
if(_wq_has_check_linker_flag)
  check_linker_flag(C "-Wl,--pdb=${CMAKE_BINARY_DIR}/CMakeFiles/wq_pdb_check.pdb" WQ_HAS_LD_PDB)
endif()
function(wq_windows_pdb target)
  if(WQ_HAS_LD_PDB)
    target_link_options(${target} PRIVATE "-Wl,--pdb=$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb")
  endif()
endfunction()

# The VERSIONINFO resource of a DLL or program: file and product version, the
# product's name and the name the file is shipped under.
function(wq_windows_version_resource target description)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    set(WQ_RC_FILE_TYPE VFT_APP)
    set(WQ_RC_FILE_NAME ${target}.exe)
  else()
    set(WQ_RC_FILE_TYPE VFT_DLL)
    set(WQ_RC_FILE_NAME ${target}.dll)
  endif()
  set(WQ_RC_INTERNAL_NAME ${target})
  set(WQ_RC_DESCRIPTION ${description})
  set(_rc ${CMAKE_BINARY_DIR}/rc/${target}_version.rc)
  set(_obj ${CMAKE_BINARY_DIR}/rc/${target}_version.res.obj)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows-version.rc.in ${_rc} @ONLY)
  add_custom_command(OUTPUT ${_obj}
    COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${_rc} -o ${_obj}
    DEPENDS ${_rc} VERBATIM)
  target_sources(${target} PRIVATE ${_obj})
endfunction()

# orb_conf_wqcache.lib for Microsoft's linker and clang's lld-link: a short
# import library made from the .def (the thirteen names at their ordinals). For
# x86 the symbols carry the leading underscore of a 32-bit C caller while the
# DLL's names stay plain.
option(WQ_MSVC_IMPORT_LIBRARY "Make orb_conf_wqcache.lib for Microsoft-ABI linkers (needs llvm-dlltool)" ON)
function(wq_msvc_import_library target def)
  if(NOT WQ_MSVC_IMPORT_LIBRARY)
    return()
  endif()
  find_program(WQ_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-19 llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
  if(NOT WQ_LLVM_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool (Debian package llvm) is needed for orb_conf_wqcache.lib; "
                        "-DWQ_MSVC_IMPORT_LIBRARY=OFF builds without it")
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_machine i386:x86-64)
  else()
    set(_machine i386)
  endif()
  set(WQ_MSVC_IMPORT_LIBRARY_FILE ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${target}.lib PARENT_SCOPE)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${target}.lib
    COMMAND ${WQ_LLVM_DLLTOOL} -m ${_machine} -d ${def} -D $<TARGET_FILE_NAME:${target}>
            -l ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${target}.lib
    COMMENT "Making ${target}.lib for Microsoft-ABI linkers" VERBATIM)
endfunction()
