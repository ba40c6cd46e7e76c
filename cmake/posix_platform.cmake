# Libraries the Linux platform layer needs beyond OpenSSL and threads.
find_package(X11 REQUIRED)
target_link_libraries(loader_core PUBLIC X11::X11)
