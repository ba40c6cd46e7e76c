# Libraries the Linux platform layer needs beyond OpenSSL and threads: the window system for
# finding a running client's window.
find_package(X11 REQUIRED)
target_link_libraries(platform_client_windows PUBLIC X11::X11)
# Kerberos (GSS-API) for signing on to a proxy with Negotiate, and NTLM where gss-ntlmssp adds
# it to the library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
target_link_libraries(platform PUBLIC PkgConfig::GSSAPI)
