# Cross-compilation for 32-bit Windows (x86) with Debian's mingw-w64 (see
# mingw-w64.cmake); its programs run under a wine that has its 32-bit half (wine32).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(WQ_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
