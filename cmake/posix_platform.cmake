# Libraries the Linux platform layer needs beyond OpenSSL and threads: the window system for
# finding a running client's window.
find_package(X11 REQUIRED)
target_link_libraries(platform_client_windows PUBLIC X11::X11)
# Kerberos (GSS-API) for signing on to a proxy with Negotiate, and NTLM where gss-ntlmssp adds
# it to the library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
# FindPkgConfig turns the package's "-isystem DIR" into an include directory of the target on
# the first configure of a build folder only, and leaves it a compile option on every later one:
# the changed flags rebuilt every object that uses the library when a folder was configured a
# second time. The target is given the same form every time.
set_target_properties(PkgConfig::GSSAPI PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "" INTERFACE_COMPILE_OPTIONS "${GSSAPI_CFLAGS}")
target_link_libraries(platform PUBLIC PkgConfig::GSSAPI)
