# Cross build of the Windows program for 64-bit Windows with Debian's MinGW-w64 tool chain.
# The product is the 32-bit build (mingw-w64-i686.cmake); this one runs the Windows tests
# under a 64-bit Wine on machines that cannot execute 32-bit programs.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Tests and tools run under the 64-bit Wine. Debian keeps its loader out of PATH, and its
# "wine" script insists on the 32-bit loader whenever that is installed, runnable or not.
find_program(LOADER_WINE64 NAMES wine64 PATHS /usr/lib/wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${LOADER_WINE64})
