# What the Windows build adds to the library and the program: the system libraries the
# platform layer and OpenSSL import. Libraries that are not always loaded with the system
# (version, wintrust, psapi, wininet, jsproxy) are loaded by full path when first needed.
target_compile_definitions(loader_core PUBLIC
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
target_link_libraries(loader_core PUBLIC
  ws2_32 crypt32 comctl32 ole32 oleaut32 shlwapi shell32 user32 gdi32 advapi32)
