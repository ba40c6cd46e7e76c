# OpenSSL for the Windows cross build: the static libraries that
# scripts/build-openssl-mingw.sh builds from Debian's source package.
set(loader_openssl_default "/var/cache/tarvik-loader/openssl-mingw-v2")
if(DEFINED ENV{OPENSSL_MINGW_DIR})
  set(loader_openssl_default "$ENV{OPENSSL_MINGW_DIR}")
endif()
set(LOADER_OPENSSL_MINGW_DIR "${loader_openssl_default}" CACHE PATH
    "Prefix of the static OpenSSL built for MinGW-w64")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${LOADER_OPENSSL_MINGW_DIR}")
set(OPENSSL_INCLUDE_DIR "${LOADER_OPENSSL_MINGW_DIR}/include" CACHE PATH "" FORCE)
set(OPENSSL_SSL_LIBRARY "${LOADER_OPENSSL_MINGW_DIR}/lib/libssl.a" CACHE FILEPATH "" FORCE)
set(OPENSSL_CRYPTO_LIBRARY "${LOADER_OPENSSL_MINGW_DIR}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)
if(NOT EXISTS "${OPENSSL_CRYPTO_LIBRARY}")
  message(FATAL_ERROR "No OpenSSL for MinGW in ${LOADER_OPENSSL_MINGW_DIR}: "
                      "run scripts/build-openssl-mingw.sh first")
endif()
# FindOpenSSL takes a MinGW build's libraries from these two.
set(LIB_EAY "${OPENSSL_CRYPTO_LIBRARY}" CACHE FILEPATH "" FORCE)
set(SSL_EAY "${OPENSSL_SSL_LIBRARY}" CACHE FILEPATH "" FORCE)
