/*
 * Turns OpenSSL's error queue into one message, popping codes until ERR_get_error returns 0.
 */
#include "openssl_errors.h"

#include <openssl/err.h>

namespace loader::server {

std::string openSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

}  // namespace loader::server
