# Libraries the Linux platform layer needs beyond OpenSSL and threads: the window system for
# finding a running client's window.
find_package(X11 REQUIRED)
target_link_libraries(platform_client_windows PUBLIC X11::X11)
