#!/usr/bin/env python3
"""Makes the patches of the patch decoder's tests with the zstd command line, as a publisher
would: OUT/<case>.base, OUT/<case>.new and OUT/<case>.zst (the patch from base to new).

Usage: make_patch_fixtures.py ZSTD OUT
The files are the same on every run (fixed seeds), so the tests can say what they expect.
"""
import os
import random
import subprocess
import sys

zstd, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)

WORDS = ("patch base file window frame block literal offset match sequence checksum "
         "loader release signed client server update folder record stream").split()


def text(rng, size):
    lines = []
    total = 0
    while total < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
        line += " %d\n" % rng.randint(0, 10**6)
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def edited(rng, data, edits):
    """data with `edits` insertions, deletions and replacements in scattered places."""
    data = bytearray(data)
    for _ in range(edits):
        at = rng.randrange(len(data))
        kind = rng.randrange(3)
        run = rng.randint(1, 64)
        if kind == 0:
            data[at:at] = rng.randbytes(run)
        elif kind == 1:
            del data[at:at + run]
        else:
            data[at:at + run] = rng.randbytes(min(run, len(data) - at))
    return bytes(data)


def scattered(rng, data, share):
    """data with `share` of its bytes replaced, in runs of 16 to 256 bytes, length kept."""
    data = bytearray(data)
    changed = 0
    while changed < len(data) * share:
        run = rng.randint(16, 256)
        at = rng.randrange(len(data) - run)
        data[at:at + run] = rng.randbytes(run)
        changed += run
    return bytes(data)


def write(name, base, new, *options, reference=True):
    base_path = os.path.join(out, name + ".base")
    new_path = os.path.join(out, name + ".new")
    patch_path = os.path.join(out, name + ".zst")
    with open(base_path, "wb") as f:
        f.write(base)
    with open(new_path, "wb") as f:
        f.write(new)
    command = [zstd, "-q", "-f", *options]
    if reference:
        command.append("--patch-from=" + base_path)
    # The level 19 notes on stderr are noise; the output shows only when zstd fails.
    made = subprocess.run(command + [new_path, "-o", patch_path], stderr=subprocess.PIPE)
    if made.returncode != 0:
        sys.stderr.write(made.stderr.decode(errors="replace"))
        sys.exit("zstd failed on " + name)


rng = random.Random(32)
text_base = text(rng, 256 << 10)
write("text", text_base, edited(rng, text_base, 40), "-19", "--long")

binary_base = rng.randbytes(2 << 20)
write("binary", binary_base, scattered(rng, binary_base, 0.01))

# Everything moved by 100 KiB and cut at the end: offsets far back into the base.
shifted_base = rng.randbytes(1 << 20)
write("shifted", shifted_base, rng.randbytes(100 << 10) + shifted_base[:-(50 << 10)],
      "-19", "--long")

# The patch from nothing: the file compressed alone.
write("nothing", b"", text(rng, 300 << 10), "-19", "--long", reference=False)

small_base = text(rng, 20 << 10)
write("small", small_base, edited(rng, small_base, 6), "-19")

# Without the length in the frame: the window descriptor is all the decoder has to go by.
write("unsized", text_base, edited(rng, text_base, 40), "-19", "--long", "--no-content-size")

with open(os.path.join(out, ".made"), "w") as f:
    f.write("patch fixtures\n")
