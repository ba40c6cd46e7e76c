# What the Windows build adds to the library and the program: the system libraries the
# platform layer and OpenSSL call, and the Unicode GUI entry point with its resources.
target_compile_definitions(loader_core PUBLIC
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
target_link_libraries(loader_core PUBLIC
  ws2_32 crypt32 wintrust comctl32 ole32 oleaut32 psapi shlwapi shell32 wininet version
  user32 gdi32 advapi32)
