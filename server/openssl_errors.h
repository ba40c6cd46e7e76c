#pragma once
// The texts of the errors OpenSSL queued on this thread, for the server's messages.
#include <string>

namespace loader::server {

// Every queued error, oldest first, joined by "; " (the queue is emptied); empty for none.
std::string openSslErrors();

}  // namespace loader::server
