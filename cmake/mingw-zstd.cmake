# libzstd for the Windows cross build: the static library that scripts/build-zstd-mingw.sh
# builds from Debian's source package.
set(loader_zstd_default "/var/cache/tarvik-loader/zstd-mingw-v1")
if(DEFINED ENV{ZSTD_MINGW_DIR})
  set(loader_zstd_default "$ENV{ZSTD_MINGW_DIR}")
endif()
set(LOADER_ZSTD_MINGW_DIR "${loader_zstd_default}" CACHE PATH
    "Prefix of the static libzstd built for MinGW-w64")
if(NOT EXISTS "${LOADER_ZSTD_MINGW_DIR}/lib/libzstd.a")
  message(FATAL_ERROR "No libzstd for MinGW in ${LOADER_ZSTD_MINGW_DIR}: "
                      "run scripts/build-zstd-mingw.sh first")
endif()
add_library(Zstd::Zstd STATIC IMPORTED GLOBAL)
set_target_properties(Zstd::Zstd PROPERTIES
  IMPORTED_LOCATION "${LOADER_ZSTD_MINGW_DIR}/lib/libzstd.a"
  INTERFACE_INCLUDE_DIRECTORIES "${LOADER_ZSTD_MINGW_DIR}/include")
