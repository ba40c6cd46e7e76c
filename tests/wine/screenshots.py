"""Takes the pictures of the progress and settings dialogs for docs/ on a virtual display:
  xvfb-run -a python3 tests/wine/screenshots.py <output dir>
with the environment of the Wine tests (LOADER_BUILD_DIR, LOADER_SOURCE_DIR,
LOADER_WIN_BUILD_DIR, WINEPREFIX)."""
import pathlib
import subprocess
import sys
import time
import unittest

import test_wine


def snap(caption, target):
    code, texts = test_wine.driver("wait", caption, "60000")
    if code != 0:
        raise RuntimeError(f"no window {caption!r}: {texts}")
    # Found is not yet painted.
    time.sleep(2)
    # The dialog is the only window on the black root; without a window manager Wine draws
    # no frame the X server would know of, so cut the root to what is not black.
    full = subprocess.run(["import", "-window", "root", "png:-"], check=True,
                          capture_output=True).stdout
    subprocess.run(["convert", "png:-", "-trim", "+repage", "-strip", str(target)], input=full,
                   check=True)


class Pictures(test_wine.WineLoaderTest):
    rules = {"big.bin": ("slow", 1024, 0.05)}

    def test_progress_dialog(self):
        process = self.start()
        self.addCleanup(process.wait, 60)
        snap(test_wine.PROGRESS_CAPTION, OUTPUT / "progress-dialog.png")
        test_wine.driver("click", test_wine.PROGRESS_CAPTION, str(test_wine.IDCANCEL))
        test_wine.driver("click", test_wine.MESSAGE_CAPTION, str(test_wine.IDNO))

    def test_settings_dialog(self):
        self.write_address(test_wine.dead_address())
        process = self.start()
        self.addCleanup(process.wait, 60)
        snap(test_wine.SETTINGS_CAPTION, OUTPUT / "settings-dialog.png")
        test_wine.driver("click", test_wine.SETTINGS_CAPTION, str(test_wine.IDCANCEL))
        test_wine.driver("click", test_wine.MESSAGE_CAPTION, str(test_wine.IDNO))


if __name__ == "__main__":
    OUTPUT = pathlib.Path(sys.argv.pop(1)).resolve()
    OUTPUT.mkdir(parents=True, exist_ok=True)
    unittest.main()
