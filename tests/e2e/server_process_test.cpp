// The update-server program as a client other than the loader sees it: malformed requests,
// other methods, its command line, stopping on a signal, and the validators of a download.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "test_support.h"

namespace loader::e2e {
namespace {

// Sends `request` on `client` and reads until the server closes (at most ten seconds).
std::string exchangeOn(const UniqueFd& client, const std::string& request,
                       bool halfClose = false) {
  // The marker texts take the place of a status line, so a failed comparison shows what went wrong
  // with the connection.
  if (!client.valid()) return "<no connection>";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
  // would end the whole test program.
  send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
  // Closes only the sending side: the server sees the end of the input, while its answer can still
  // be read.
  if (halfClose) shutdown(client.get(), SHUT_WR);
  std::string answer;
  for (;;) {
    pollfd waiting{client.get(), POLLIN, 0};
    // The limit applies to each wait and starts anew after each block received. What has arrived
    // so far is kept in front of the marker.
    if (poll(&waiting, 1, 10000) <= 0) return answer + "<no end>";
    char block[4096];
    const ssize_t got = recv(client.get(), block, sizeof block, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both end the answer
    // with what was received.
    if (got <= 0) return answer;
    answer.append(block, static_cast<size_t>(got));
  }
}

// The same to 127.0.0.1:port.
std::string exchange(uint16_t port, const std::string& request, bool halfClose = false) {
  // The temporary connection lives until the full expression ends, so it stays open for the whole
  // exchange.
  return exchangeOn(connectTo(port), request, halfClose);
}

// A connection to [::1]:port; not valid when nothing accepted it.
UniqueFd connectToIpv6Loopback(uint16_t port) {
  UniqueFd client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  if (connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // An empty UniqueFd makes exchangeOn return its "<no connection>" marker.
    return UniqueFd();
  }
  return client;
}

std::string statusLineOf(const std::string& answer) {
  // Without a line end, find gives npos and the whole text comes back, so the markers of
  // exchangeOn stay visible.
  return answer.substr(0, answer.find("\r\n"));
}

TEST(UpdateServerProgram, AnswersWhatIsNotTheLoadersRequestWithAStatus) {
  TemporaryFolder directory;
  directory.write("root/a.txt", "a");
  // One server takes all the rows in turn, so a row that broke it would also fail the ones after
  // it.
  UpdateServerProcess server(directory.path() + "/root");
  struct Case {
    const char* label;
    std::string request;
    bool halfClose;
    const char* status;
  };
  // Only the cut-short head closes its sending side, because its bytes could still grow into a
  // valid request and just the end of input settles the matter. The TLS and endless-head rows
  // never send a blank line either, yet the server has to answer on its own, or the exchange ends
  // in "<no end>". The explicit length 6 carries the TLS sample past its zero byte.
  const Case cases[] = {
      {"garbage line", "hello there\r\n\r\n", false, "HTTP/1.1 400 Bad Request"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n\r\n\r\n", false, "HTTP/1.1 400 Bad Request"},
      {"TLS handshake to the plain server", std::string("\x16\x03\x01\x00\xa5\x01", 6), false,
       "HTTP/1.1 400 Bad Request"},
      {"head cut short", "GET /project~ClientFiles HTTP/1.1\r\nHost:", true,
       "HTTP/1.1 400 Bad Request"},
      {"endless head", "GET / HTTP/1.1\r\n" + std::string(40000, 'X'), false,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"another method", "POST /project~ClientFiles HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.1 405 Method Not Allowed"},
      {"unknown target", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", false,
       "HTTP/1.1 404 Not Found"},
      {"HTTP/1.0 file list", "GET /project~ClientFiles?Version=1 HTTP/1.0\r\n\r\n", false,
       "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string answer = exchange(server.port(), c.request, c.halfClose);
    EXPECT_EQ(statusLineOf(answer), c.status) << answer;
    // Every answer says how long it is, and is exactly that long.
    const size_t lengthAt = answer.find("Content-Length: ");
    const size_t bodyAt = answer.find("\r\n\r\n");
    // Both positions go into the arithmetic below, which would be meaningless with npos.
    ASSERT_NE(lengthAt, std::string::npos) << answer;
    ASSERT_NE(bodyAt, std::string::npos) << answer;
    // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
    // digits. The 4 skips the blank line: an answer of 154 bytes with bodyAt at 100 has a body of
    // 50.
    EXPECT_EQ(std::stoul(answer.substr(lengthAt + 16)), answer.size() - bodyAt - 4);
  }
  // And it still serves afterwards.
  EXPECT_EQ(statusLineOf(exchange(server.port(), "GET /project~ClientFiles HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

TEST(UpdateServerProgram, StopsCleanlyOnASignalWhileClientsAreConnected) {
  // Each signal gets a server of its own, since the first one ends the process.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TemporaryFolder directory;
    directory.write("root/a.txt", "a");
    UpdateServerProcess server(directory.path() + "/root");
    // One client that is silent, one that sent half a head: neither may hold the stop.
    const UniqueFd silent = connectTo(server.port());
    const UniqueFd halfway = connectTo(server.port());
    send(halfway.get(), "GET /pro", 8, MSG_NOSIGNAL);
    // A finished exchange shows that the server is up and serving while the other two connections
    // are open, so the signal does not merely hit a program that is still starting.
    ASSERT_EQ(statusLineOf(exchange(server.port(), "GET /project~ClientFiles HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 200 OK");
    const std::optional<int> status = server.process().stop(signal, std::chrono::seconds(10));
    ASSERT_TRUE(status) << "did not stop";
    // A process ended by the signal's default action would not count as exited, so this shows that
    // the program handled the signal and returned by itself. The exit code has meaning only in
    // that case.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
}

// Each listener serves by itself, the second of two as well as the first, and the IPv6 "any"
// address takes IPv4 clients too: a loader knows only one of the addresses.
TEST(UpdateServerProgram, EveryListenerServesAndTheIpv6AnyTakesIpv4Clients) {
  TemporaryFolder directory;
  directory.write("root/a.txt", "a");
  // Port 0 lets the system choose a free port, so the test cannot collide with another program.
  // The real port is known only from the line that the server prints.
  UpdateServerProcess server(directory.path() + "/root", {"--listen", "[::]:0"});
  const std::optional<std::string> line = server.process().readLine(std::chrono::seconds(10));
  const std::string expected = "listening on [::]:";
  // The optional is tested first, so the comparison runs only on a line that arrived. The port is
  // cut from behind this prefix below.
  ASSERT_TRUE(line && line->compare(0, expected.size(), expected) == 0) << line.value_or("");
  const auto anyPort = static_cast<uint16_t>(std::stoi(line->substr(expected.size())));
  const std::string request = "GET /project~ClientFiles HTTP/1.1\r\n\r\n";
  struct Case {
    const char* label;
    // A function instead of an open connection, so that each client connects only when its row
    // runs.
    std::function<UniqueFd()> connect;
  };
  const Case cases[] = {
      {"an IPv4 client of the second listener, [::]", [&] { return connectTo(anyPort); }},
      {"an IPv6 client of the second listener", [&] { return connectToIpv6Loopback(anyPort); }},
      {"a client of the first listener", [&] { return connectTo(server.port()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(statusLineOf(exchangeOn(c.connect(), request)), "HTTP/1.1 200 OK");
  }
}

TEST(UpdateServerProgram, CommandLine) {
  TemporaryFolder directory;
  std::string output;
  EXPECT_EQ(runCommand({updateServerPath(), "--help"}, &output), 0);
  for (const char* option :
       {"--root", "--listen", "--prefix", "--tls-cert", "--tls-key", "--options", "--record"}) {
    EXPECT_NE(output.find(option), std::string::npos) << option;
  }
  // Apart from the first two rows, the root is a folder that exists, so the refusal comes from the
  // option after it: a listen address without a port, a port above 65535, a certificate without
  // its key, a pair whose files do not exist, a missing options file and an unknown option.
  const std::vector<std::string> refused[] = {
      {updateServerPath()},
      {updateServerPath(), "--root", directory.file("missing")},
      {updateServerPath(), "--root", directory.path(), "--listen", "127.0.0.1"},
      {updateServerPath(), "--root", directory.path(), "--listen", "127.0.0.1:70000"},
      {updateServerPath(), "--root", directory.path(), "--tls-cert", directory.file("c")},
      {updateServerPath(), "--root", directory.path(), "--tls-cert", directory.file("c"),
       "--tls-key", directory.file("k")},
      {updateServerPath(), "--root", directory.path(), "--options", directory.file("none")},
      {updateServerPath(), "--root", directory.path(), "--bogus", "1"},
  };
  for (const std::vector<std::string>& arguments : refused) {
    SCOPED_TRACE(arguments.back());
    // The program has to end by itself with a failure code instead of serving with part of its
    // settings.
    EXPECT_NE(runCommand(arguments, &output), 0);
    EXPECT_NE(output.find("update-server:"), std::string::npos) << output;
  }
}

// The value of header `name` in the head of `answer`; empty when it has none.
std::string headerOf(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string downloadOf(uint16_t port, const std::string& name, const std::string& moreLines = {}) {
  return e2e::exchange(port, "GET /project~downloadFile?FileName=" + name + " HTTP/1.1\r\n" +
                            moreLines + "\r\n");
}

// The ETag names one version of a file, strongly, and tells nothing of the file system; only
// it makes a range of the file count as a continuation. A date never does: two versions
// written within one second share their Last-Modified, and a date would splice them.
TEST(UpdateServerProgram, OnlyTheEntityTagOfTheVersionContinuesADownload) {
  TemporaryFolder directory;
  const std::string first(3000, 'a');
  const std::string path = directory.write("root/f.bin", first);
  UpdateServerProcess server(directory.path() + "/root");

  const std::string whole = downloadOf(server.port(), "f.bin");
  ASSERT_EQ(statusLineOf(whole), "HTTP/1.1 200 OK");
  const std::string tag = headerOf(whole, "ETag");
  const std::string date = headerOf(whole, "Last-Modified");
  // A strong tag (no "W/") of opaque digits: the inode number it was made of is not in it.
  // Quoted hex digits alone (std::regex trips GCC 12's uninitialised-use warning under ASan).
  EXPECT_TRUE(tag.size() == 34 && tag.front() == '"' && tag.back() == '"' &&
              tag.find_first_not_of("0123456789abcdef", 1) == 33)
      << tag;
  EXPECT_FALSE(date.empty());
  EXPECT_EQ(headerOf(downloadOf(server.port(), "f.bin"), "ETag"), tag) << "not stable";

  const std::string range = "Range: bytes=100-\r\n";
  struct Case {
    const char* label;
    std::string ifRange;
    const char* status;
  };
  const Case cases[] = {
      {"the version's tag", tag, "HTTP/1.1 206 Partial Content"},
      {"no If-Range", "", "HTTP/1.1 206 Partial Content"},
      {"the version's date", date, "HTTP/1.1 200 OK"},
      {"the tag made weak", "W/" + tag, "HTTP/1.1 200 OK"},
      {"another tag", "\"0123456789abcdef0123456789abcdef\"", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string lines = c.ifRange.empty() ? range : range + "If-Range: " + c.ifRange + "\r\n";
    EXPECT_EQ(statusLineOf(downloadOf(server.port(), "f.bin", lines)), c.status);
  }

  // Rewritten in place with the same size and its old times put back: only the change time
  // tells, and the old tag and date must both get the new file whole.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const std::string second(3000, 'b');
  directory.write("root/f.bin", second);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const std::string rewritten = downloadOf(server.port(), "f.bin");
  EXPECT_EQ(headerOf(rewritten, "Last-Modified"), date);
  const std::string rewrittenTag = headerOf(rewritten, "ETag");
  EXPECT_NE(rewrittenTag, tag);
  for (const std::string& old : {tag, date}) {
    SCOPED_TRACE(old);
    const std::string answer =
        downloadOf(server.port(), "f.bin", range + "If-Range: " + old + "\r\n");
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find(second), std::string::npos);
    EXPECT_EQ(answer.find("aaa"), std::string::npos);
  }

  // Replaced by another file of the same content and times, as a publishing tool renames a
  // finished copy into place: another inode, another tag.
  const std::string copy = directory.write("elsewhere.bin", second);
  ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  std::filesystem::rename(copy, path);
  const std::string replacedTag = headerOf(downloadOf(server.port(), "f.bin"), "ETag");
  EXPECT_NE(replacedTag, rewrittenTag);
  EXPECT_NE(replacedTag, tag);
  EXPECT_EQ(statusLineOf(downloadOf(server.port(), "f.bin",
                                    range + "If-Range: " + rewrittenTag + "\r\n")),
            "HTTP/1.1 200 OK");
}

TEST(UpdateServerProgram, OptionalFilesAreMarkedInTheList) {
  TemporaryFolder directory;
  directory.write("root/a.txt", "a");
  directory.write("root/help/readme.txt", "r");
  // Names in this file are relative to the root. The file itself lies beside the root, so it does
  // not turn up in the list.
  directory.write("optional", "# not required\nhelp/readme.txt\n");
  UpdateServerProcess server(directory.path() + "/root", {"--options", directory.file("optional")});
  const std::string answer =
      exchange(server.port(), "GET /project~ClientFiles?Version=1 HTTP/1.1\r\n\r\n");
  // Attributes appear as "name=value" texts in the body.
  const size_t readme = answer.find("FileName=help/readme.txt");
  const size_t plain = answer.find("FileName=a.txt");
  ASSERT_NE(readme, std::string::npos);
  ASSERT_NE(plain, std::string::npos);
  // The two searches meet only if the first "Options=" after the name is followed by 1. With a 0
  // there, the left one stops at this entry while the right one runs on to a later entry or finds
  // nothing. This relies on an entry's Options coming after its FileName.
  EXPECT_EQ(answer.find("Options=", readme), answer.find("Options=1", readme));
  EXPECT_EQ(answer.find("Options=", plain), answer.find("Options=0", plain));
}

}  // namespace
}  // namespace loader::e2e
