#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target: OUT/<target>/<seed>.
#   replies as the update server sends them (fuzz_seed_writer, built with the targets),
#   executable images: the minimal one of the tests and, when the MinGW-w64 toolchain is
#   installed, a real program with a version resource built by it; each also signed by a
#   trusted and by an untrusted code-signing certificate (OUT/ca, made by
#   tests/support/make_signing_ca.sh; point SSL_CERT_FILE at OUT/ca/ca.pem while fuzzing).
# Usage: fuzz/make_corpus.sh BUILD_DIR OUT
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$1
out=$2

rm -rf "$out"
mkdir -p "$out"
"$build/fuzz/fuzz_seed_writer" "$out"
bash "$source_dir/tests/support/make_signing_ca.sh" "$out/ca" >/dev/null

images=$out/pe
if command -v i686-w64-mingw32-gcc >/dev/null && command -v i686-w64-mingw32-windres >/dev/null; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cat > "$work/version.rc" <<'RC'
1 VERSIONINFO
FILEVERSION 5,2,14,3
PRODUCTVERSION 5,2,0,0
FILEOS 0x40004
FILETYPE 0x1
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "041904b0"
    BEGIN
      VALUE "FileVersion", "5.2.14.3"
      VALUE "ProductName", "Tarvik"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x419, 1200
  END
END
RC
  echo 'int main(void) { return 0; }' > "$work/main.c"
  i686-w64-mingw32-windres "$work/version.rc" -O coff -o "$work/version.o"
  i686-w64-mingw32-gcc -Os -s -o "$images/mingw-versioned.exe" "$work/main.c" "$work/version.o"
  i686-w64-mingw32-gcc -Os -s -shared -o "$images/mingw-plain.dll" "$work/main.c"
else
  echo "make_corpus: no MinGW-w64 toolchain; images come from the tests' minimal one only" >&2
fi

for image in "$images"/*; do
  name=$(basename "$image")
  for who in signer rogue; do
    osslsigncode sign -h sha256 -certs "$out/ca/$who.pem" -key "$out/ca/$who.key" \
      -in "$image" -out "$images/$who-$name" >/dev/null 2>&1 ||
      echo "make_corpus: osslsigncode does not sign $name; it stays an unsigned seed" >&2
  done
done

# Which seeds each target starts from, beyond what the seed writer put in its folder.
for target in authenticode signature_check pe_version; do
  mkdir -p "$out/$target"
  cp "$images"/* "$out/$target/"
done

# The patch decoder's seeds: patches made by the zstd command line from the fuzz target's own
# base (the same lines as in patch_decoder_fuzz.cpp), each behind the target's 4-byte head.
if command -v zstd >/dev/null; then
  patches=$out/patch-work
  mkdir -p "$patches" "$out/patch_decoder"
  python3 - "$patches" <<'PY'
import random, sys
out = sys.argv[1]
base = b"".join(b"%04d base of the patch decoder fuzz target\n" % n for n in range(1000))[:16384]
rng = random.Random(1)
edited = bytearray(base)
for _ in range(20):
    at = rng.randrange(len(edited))
    edited[at:at + rng.randint(0, 40)] = rng.randbytes(rng.randint(0, 40))
open(out + "/base", "wb").write(base)
open(out + "/edited", "wb").write(bytes(edited))
open(out + "/moved", "wb").write(base[8000:] + base[:8000])
open(out + "/other", "wb").write(b"text that has nothing in common with the base\n" * 40)
PY
  n=0
  for new in edited moved other; do
    for options in "-1" "-19 --long" "-3 --no-content-size"; do
      for from in "--patch-from=$patches/base" ""; do
        # shellcheck disable=SC2086  # the options are words
        zstd -q -q -f $options $from "$patches/$new" -o "$patches/patch" || continue
        length=$(stat -c %s "$patches/$new")
        n=$((n + 1))
        python3 -c 'import struct, sys
length, block = int(sys.argv[1]), int(sys.argv[2])
sys.stdout.buffer.write(struct.pack("<I", length)[:3] + bytes([block]))' "$length" $((n * 37 % 256)) \
          > "$out/patch_decoder/$new-$n"
        cat "$patches/patch" >> "$out/patch_decoder/$new-$n"
      done
    done
  done
  rm -rf "$patches"
fi
