"""A squid NTLM helper that knows one user and password: it answers squid's "YR" with an
NTLM challenge of its own and checks the NTLMv2 response of the "KK" that follows against
that challenge and the known password (an HMAC-MD5 over the challenge and the client's blob,
keyed with the NT hash of the password and the upper-cased user name and domain). Anything
else (another user, a wrong password, an NTLMv1 or LM-only response) is refused.

Usage (squid.conf): auth_param ntlm program python3 squid_ntlm_helper.py USER PASSWORD DOMAIN
Every message it handles is appended to the file named by NTLM_HELPER_LOG, if set."""
import base64
import hashlib
import hmac
import os
import struct
import sys

SIGNATURE = b"NTLMSSP\0"
# Unicode, request target, NTLM, always sign, target type domain, extended session security,
# target info, 128-bit, 56-bit.
CHALLENGE_FLAGS = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | \
    0x00080000 | 0x00800000 | 0x20000000 | 0x80000000


def md4(data):
    """MD4 (RFC 1320): the NT hash needs it and OpenSSL 3 keeps it out of its defaults."""
    def rotate(x, n):
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    message = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for offset in range(0, len(message), 64):
        x = struct.unpack("<16I", message[offset:offset + 64])
        aa, bb, cc, dd = a, b, c, d
        f = lambda x_, y, z: (x_ & y) | (~x_ & z)  # noqa: E731
        g = lambda x_, y, z: (x_ & y) | (x_ & z) | (y & z)  # noqa: E731
        h = lambda x_, y, z: x_ ^ y ^ z  # noqa: E731
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, rotate((a + f(b, c, d) + x[k]) & 0xFFFFFFFF, s), b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, rotate((a + g(b, c, d) + x[k] + 0x5A827999) & 0xFFFFFFFF, s), b, c
        for i in range(16):
            k = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)[i]
            s = (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, rotate((a + h(b, c, d) + x[k] + 0x6ED9EBA1) & 0xFFFFFFFF, s), b, c
        a, b, c, d = ((a + aa) & 0xFFFFFFFF, (b + bb) & 0xFFFFFFFF, (c + cc) & 0xFFFFFFFF,
                      (d + dd) & 0xFFFFFFFF)
    return struct.pack("<4I", a, b, c, d)


def field(message, at):
    """The bytes of the security buffer (length, room, offset) at `at`."""
    length, _, offset = struct.unpack_from("<HHI", message, at)
    if offset + length > len(message):
        raise ValueError("buffer outside the message")
    return message[offset:offset + length]


def challenge_message(domain, challenge):
    name = domain.encode("utf-16-le")
    info = (struct.pack("<HH", 2, len(name)) + name +      # NetBIOS domain name
            struct.pack("<HH", 1, len(name)) + name +      # NetBIOS computer name
            struct.pack("<HH", 0, 0))                      # end of list
    header_size = 48
    return (SIGNATURE + struct.pack("<I", 2) +
            struct.pack("<HHI", len(name), len(name), header_size) +
            struct.pack("<I", CHALLENGE_FLAGS) + challenge + b"\0" * 8 +
            struct.pack("<HHI", len(info), len(info), header_size + len(name)) + name + info)


def check_response(message, challenge, user, password, domain):
    """The user name when `message` is an NTLMv2 response of `user` with `password` to
    `challenge`; else raises ValueError with the reason."""
    if message[:8] != SIGNATURE or struct.unpack_from("<I", message, 8)[0] != 3:
        raise ValueError("not an authenticate message")
    nt_response = field(message, 20)
    their_domain = field(message, 28).decode("utf-16-le")
    their_user = field(message, 36).decode("utf-16-le")
    if their_user.lower() != user.lower():
        raise ValueError(f"unknown user {their_user!r}")
    if len(nt_response) <= 24:
        raise ValueError("not an NTLMv2 response")
    proof, blob = nt_response[:16], nt_response[16:]
    key = hmac.new(md4(password.encode("utf-16-le")),
                   (their_user.upper() + their_domain).encode("utf-16-le"), hashlib.md5).digest()
    if not hmac.compare_digest(hmac.new(key, challenge + blob, hashlib.md5).digest(), proof):
        raise ValueError(f"wrong password for {their_domain}\\{their_user}")
    return f"{their_domain}\\{their_user}" if their_domain else their_user


def main():
    user, password, domain = sys.argv[1:4]
    log_path = os.environ.get("NTLM_HELPER_LOG")
    challenge = None
    for line in sys.stdin:
        words = line.split()
        reply = "BH unknown request"
        try:
            if words and words[0] == "YR":
                negotiate = base64.b64decode(words[1]) if len(words) > 1 else b""
                if negotiate[:8] != SIGNATURE or struct.unpack_from("<I", negotiate, 8)[0] != 1:
                    raise ValueError("not a negotiate message")
                challenge = os.urandom(8)
                reply = "TT " + base64.b64encode(challenge_message(domain, challenge)).decode()
            elif words and words[0] == "KK" and len(words) > 1:
                if challenge is None:
                    raise ValueError("a response before any challenge")
                name = check_response(base64.b64decode(words[1]), challenge, user, password,
                                      domain)
                reply = f"OK user={name}"
        except (ValueError, struct.error, UnicodeDecodeError) as error:
            reply = f"ERR message={error}"
        if log_path:
            with open(log_path, "a") as log:
                log.write(f"{words[0] if words else ''} -> {reply.split()[0]} {reply}\n")
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
