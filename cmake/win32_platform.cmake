# What the Windows build adds to the library and the program: the system libraries the
# platform layer and OpenSSL import, the resources, and the Unicode GUI entry point.
# Libraries that are not always loaded with the system (version, wintrust, psapi, wininet,
# jsproxy, crypt32 for our own calls) are loaded by full path when first needed.
# (The Windows definitions, UNICODE and the version, are set on the lowest layer.)
target_link_libraries(platform PUBLIC
  ws2_32 comctl32 ole32 oleaut32 shlwapi shell32 user32 gdi32 advapi32)

# Resources: the icon is drawn by a script of ours at build time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(LOADER_RESOURCE_DIR ${CMAKE_SOURCE_DIR}/src/ui/win32/resources)
set(LOADER_GENERATED_RESOURCES ${CMAKE_BINARY_DIR}/resources)
add_custom_command(
  OUTPUT ${LOADER_GENERATED_RESOURCES}/loader.ico
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LOADER_GENERATED_RESOURCES}
  COMMAND Python3::Interpreter ${LOADER_RESOURCE_DIR}/make_icon.py
          ${LOADER_GENERATED_RESOURCES}/loader.ico
  DEPENDS ${LOADER_RESOURCE_DIR}/make_icon.py
  COMMENT "Drawing the loader icon")
add_custom_target(loader_icon DEPENDS ${LOADER_GENERATED_RESOURCES}/loader.ico)

string(REPLACE "." "," LOADER_FILE_VERSION_COMMAS "${LOADER_FILE_VERSION}")

# The manifest names the architecture of the program it is linked into.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(LOADER_MANIFEST_ARCH amd64)
else()
  set(LOADER_MANIFEST_ARCH x86)
endif()
configure_file(${LOADER_RESOURCE_DIR}/loader.manifest.in
               ${LOADER_GENERATED_RESOURCES}/loader.manifest @ONLY)

# Links the program's resources into `target` (setup.exe, and the tests of the dialogs).
function(loader_add_win32_resources target)
  target_sources(${target} PRIVATE ${LOADER_RESOURCE_DIR}/loader.rc)
  target_include_directories(${target} PRIVATE ${LOADER_RESOURCE_DIR} ${LOADER_GENERATED_RESOURCES})
  target_compile_definitions(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:RC>:LOADER_FILE_VERSION_COMMAS=${LOADER_FILE_VERSION_COMMAS}>
    $<$<COMPILE_LANGUAGE:RC>:LOADER_FILE_VERSION_DOTS=${LOADER_FILE_VERSION}>)
  # Source properties are per directory: set them where the target is.
  set_property(SOURCE ${LOADER_RESOURCE_DIR}/loader.rc TARGET_DIRECTORY ${target} APPEND PROPERTY
    OBJECT_DEPENDS ${LOADER_GENERATED_RESOURCES}/loader.ico ${LOADER_GENERATED_RESOURCES}/loader.manifest)
  add_dependencies(${target} loader_icon)
endfunction()

if(TARGET setup)
  loader_add_win32_resources(setup)
  # wWinMain, no console window.
  target_link_options(setup PRIVATE -municode -mwindows)
endif()
