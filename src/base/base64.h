#pragma once
// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the proxy credential token and
// for the stored form of protected bytes.
#include "base/text.h"

namespace loader {

// The token conversions keep the fixed 1024-byte buffers of the token's original form: an
// encoded text of at most 1023 characters (so at most 765 input bytes) and a decoded result
// of at most 1023 bytes; beyond either limit the result is empty.
inline constexpr size_t base64TokenMaxInputBytes = 765;
inline constexpr size_t base64TokenMaxDecodedBytes = 1023;

// Base64 of the text's bytes (up to its first NUL): one byte per unit when every unit is
// U+0001..U+00FF; a text holding any unit above U+00FF is taken as UTF-8 as a whole, so the
// token stays one coherent encoding that a proxy expecting UTF-8 credentials can read.
// Empty when the bytes exceed base64TokenMaxInputBytes.
Text base64EncodeText(TextView text);

// Decodes leniently (characters outside the alphabet, "=" included, are skipped wherever they
// stand) and reads the bytes up to the first zero byte back the way base64EncodeText made
// them: as UTF-8 when they are the UTF-8 of a text holding a character beyond U+00FF, else
// one character per byte. Every text without NUL survives the round trip on every code page,
// except a Latin-1 text whose bytes happen to spell such UTF-8 ("\u00d0\u00b8" reads back as
// "\u0438"), and any token's bytes survive decoding and encoding again unchanged. Empty when
// the decoded bytes exceed base64TokenMaxDecodedBytes.
Text base64DecodeText(TextView text);

// Unlimited forms for binary data. Decoding skips non-alphabet characters like the token form;
// a trailing lone character carries fewer than eight bits and gives nothing.
Text base64EncodeBytes(BytesView bytes);
Bytes base64DecodeBytes(TextView text);

}  // namespace loader
