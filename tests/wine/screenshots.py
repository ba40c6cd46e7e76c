"""Takes the pictures of the progress and settings dialogs for docs/ on a virtual display:
  xvfb-run -a python3 tests/wine/screenshots.py <output dir>
with the environment of the Wine tests (LOADER_BUILD_DIR, LOADER_SOURCE_DIR,
LOADER_WIN_BUILD_DIR, WINEPREFIX, and PYTHONPATH naming tests/wine, tests/e2e and
tests/support)."""
import pathlib
import subprocess
import sys
import time
import unittest

import wine_harness


def snap(caption, target):
    code, texts = wine_harness.driver("wait", caption, "60000")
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


class Pictures(wine_harness.WineLoaderTest):
    rules = {"big.bin": ("slow", 1024, 0.05)}

    def test_progress_dialog(self):
        process = self.start()
        self.addCleanup(process.wait, 60)
        snap(wine_harness.PROGRESS_CAPTION, OUTPUT / "progress-dialog.png")
        wine_harness.driver("click", wine_harness.PROGRESS_CAPTION, str(wine_harness.IDCANCEL))
        wine_harness.driver("click", wine_harness.MESSAGE_CAPTION, str(wine_harness.IDNO))

    def test_settings_dialog(self):
        self.write_address(wine_harness.dead_address(self))
        process = self.start()
        self.addCleanup(process.wait, 60)
        snap(wine_harness.SETTINGS_CAPTION, OUTPUT / "settings-dialog.png")
        wine_harness.driver("click", wine_harness.SETTINGS_CAPTION, str(wine_harness.IDCANCEL))
        wine_harness.driver("click", wine_harness.MESSAGE_CAPTION, str(wine_harness.IDNO))


if __name__ == "__main__":
    OUTPUT = pathlib.Path(sys.argv.pop(1)).resolve()
    OUTPUT.mkdir(parents=True, exist_ok=True)
    unittest.main()
