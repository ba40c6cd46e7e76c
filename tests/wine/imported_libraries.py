"""setup.exe may import only libraries that Windows always takes from the system directory
(its KnownDLLs) and the common controls, which the manifest binds to the system's side-by-side
copy. Any other import would be looked for first in the loader's own directory, which receives
files from the update server, and would be loaded before the program can restrict the search.
Everything else is loaded by full path when first needed."""
import os
import re
import subprocess
import sys

ALLOWED = {"advapi32.dll", "comctl32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll",
           "ole32.dll", "oleaut32.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
           "ws2_32.dll"}

objdump, exe = sys.argv[1:3]
# objdump translates its labels ("DLL Name") in the Russian locale the Wine tests run in.
listing = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C")).stdout
imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", listing)}
print("imports:", " ".join(sorted(imported)))
if not imported or not imported <= ALLOWED:
    sys.exit(f"{exe} imports libraries outside the allowed set: {sorted(imported - ALLOWED)}")
