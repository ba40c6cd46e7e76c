"""The smallest executable image the signing tools accept (a PE32 GUI image with one code
section, 1 KiB), and signing it with osslsigncode. Mirrors tests/support/tiny_pe.h."""
import struct
import subprocess


def tiny_pe(payload: bytes = b"tarvik") -> bytes:
    image = bytearray(0x400)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x40)
    image[0x40:0x44] = b"PE\0\0"
    coff = 0x44
    struct.pack_into("<HHIIIHH", image, coff, 0x14C, 1, 0, 0, 0, 0xE0, 0x102)
    opt = coff + 20
    struct.pack_into("<H", image, opt, 0x10B)
    for offset, value in ((4, 0x200), (16, 0x1000), (20, 0x1000), (24, 0x1000), (28, 0x400000),
                          (32, 0x1000), (36, 0x200), (56, 0x2000), (60, 0x200), (72, 0x100000),
                          (76, 0x1000), (80, 0x100000), (84, 0x1000), (92, 16)):
        struct.pack_into("<I", image, opt + offset, value)
    for offset, value in ((40, 4), (48, 4), (68, 2)):
        struct.pack_into("<H", image, opt + offset, value)
    section = opt + 0xE0
    image[section:section + 5] = b".text"
    struct.pack_into("<IIII", image, section + 8, 0x200, 0x1000, 0x200, 0x200)
    struct.pack_into("<I", image, section + 36, 0x60000020)
    image[0x200] = 0xC3
    image[0x210:0x210 + len(payload[:0x1F0])] = payload[:0x1F0]
    return bytes(image)


def sign(unsigned_path, signed_path, cert, key):
    subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-certs", str(cert), "-key", str(key),
                    "-in", str(unsigned_path), "-out", str(signed_path)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
