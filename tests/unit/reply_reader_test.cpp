/*
 * Exercises the reader that turns blocks from a connection into a ConnectionRecord. A BlockSource
 * plays the peer: it hands out a prepared reply in chosen block sizes and records what was asked
 * for and delivered. readReply() fills the record's buffer until the head has ended, takes status
 * and length from it, then either holds the body there or passes it to a BodySink. Its result says
 * whether a successful reply came whole; after a failure the record still carries what errorText()
 * needs for the message.
 */
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "http/block_source.h"
#include "http/reply_reader.h"
#include "platform/system_message.h"

namespace loader {
namespace {

// The position is where the body starts. One past the end would make the iterator arithmetic
// undefined, so it yields a text that no expected body equals; one right at the end is an empty
// body.
Bytes bodyOf(const ConnectionRecord& record) {
  const auto& bytes = record.reply.bytes;
  if (record.reply.position > bytes.size()) return "<position past the buffer>";
  return Bytes(bytes.begin() + record.reply.position, bytes.end());
}

// Counts what the reader reports and can ask it to stop after a number of blocks.
class Observer final : public ReceiveProgress {
 public:
  explicit Observer(size_t stopAfter = 0) : stopAfter_(stopAfter) {}
  bool onReceived(int32_t bytes) override {
    blocks.push_back(bytes);
    // True asks the reader to stop, and a limit of 0 never does. The block is noted first, so a
    // stop after 1 still lists that block.
    return stopAfter_ != 0 && blocks.size() >= stopAfter_;
  }
  std::vector<int32_t> blocks;

 private:
  size_t stopAfter_;
};

using namespace std::string_literals;

// A reply of exactly the reader's first buffer size: one that nothing but its head can fail.
Bytes fillingFirstBuffer(const Bytes& head) { return head + Bytes(1024 - head.size(), 'z'); }

// The head is 61 bytes and announces 10, so a whole reply is 71 bytes; the tests that cut it at
// given sizes build on this.
const Bytes okHead = "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: 10\r\n\r\n";

TEST(ReplyReader, ReadsExactlyTheAnnouncedReply) {
  struct Case {
    const char* label;
    Bytes reply;
    // Sizes of the first blocks; the source delivers the remainder after the list has run out.
    std::vector<uint32_t> blocks;
    bool complete;
    // Set even where the read fails: a 404 read to its end still counts as failed but keeps its
    // 404, while a code that is missing, not a number or beyond 32 bits leaves 0.
    uint32_t status;
    Bytes body;  // checked for complete replies
  };
  // In the 4294967290 case the head is 47 bytes, and 47 + 4294967290 wraps to 41 in 32 bits, less
  // than the head itself, so the sum cannot be used unchecked. With 2147483600 the sum is
  // 2147483647, the largest signed 32-bit value. The zero-byte case needs the s suffix, as a plain
  // literal would end at the zero.
  const Case cases[] = {
      {"head alone, then the body in blocks", okHead + "0123456789",
       {static_cast<uint32_t>(okHead.size()), 3, 3, 4}, true, 200, "0123456789"},
      {"blank line split between two blocks", okHead + "0123456789",
       {static_cast<uint32_t>(okHead.size() - 2), 5}, true, 200, "0123456789"},
      {"body ending in a blank line of its own",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab\r\n\r\n", {}, true, 200, "ab\r\n\r\n"},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {}, true, 200, ""},
      {"header names in any case", "HTTP/1.0 200 OK\r\ncOnTeNt-LeNgTh:3\r\n\r\nabc", {}, true,
       200, "abc"},
      {"digits then letters count the digits",
       "HTTP/1.1 200 OK\r\nContent-Length:  12abc\r\n\r\n0123456789AB", {}, true, 200,
       "0123456789AB"},
      {"a later length replaces an earlier one",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nContent-Length: 2\r\n\r\nab", {}, true, 200,
       "ab"},
      {"a zero byte ends a header line",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\0 9\r\n\r\nab"s, {}, true, 200, "ab"},
      {"code and phrase after several blanks", "HTTP/1.1 \t 200 OK\r\nContent-Length: 1\r\n\r\nx",
       {}, true, 200, "x"},
      {"blank before the colon is another header",
       "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nab", {}, false, 200, ""},
      {"no Content-Length", "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\n\r\nabc", {}, false, 200,
       ""},
      {"no Content-Length, reply as long as the buffer",
       fillingFirstBuffer("HTTP/1.1 200 OK\r\n\r\n"), {}, false, 200, ""},
      {"unreadable length, reply as long as the buffer",
       fillingFirstBuffer("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"), {}, false, 200, ""},
      {"letters only as length", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", {}, false,
       200, ""},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", {}, false, 200, ""},
      {"length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", {},
       false, 200, ""},
      {"head plus length wraps 32 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 4294967290\r\n\r\nabcdef", {}, false, 200, ""},
      {"total at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 2147483600\r\n\r\n", {}, false,
       200, ""},
      {"peer closes early", okHead + "01234", {}, false, 200, ""},
      {"peer closes inside the head", "HTTP/1.1 200 OK\r\nContent-Len", {}, false, 0, ""},
      {"more bytes than announced", okHead + "0123456789extra", {}, false, 200, ""},
      {"404 read to its end", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n0123456789",
       {}, false, 404, ""},
      {"status line without a code", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {}, false, 0, ""},
      {"status code not a number", "HTTP/1.1 OK 200\r\nContent-Length: 0\r\n\r\n", {}, false, 0,
       ""},
      {"status code beyond 32 bits", "HTTP/1.1 4294967296 X\r\nContent-Length: 0\r\n\r\n", {},
       false, 0, ""},
      {"garbage", "\r\n\r\n", {}, false, 0, ""},
      {"nothing at all", "", {}, false, 0, ""},
  };
  for (const auto& c : cases) {
    ConnectionRecord record;
    BlockSource source(c.reply, c.blocks);
    EXPECT_EQ(readReply(record, source, nullptr), c.complete) << c.label;
    EXPECT_EQ(record.statusCode, c.status) << c.label;
    if (c.complete) {
      EXPECT_EQ(bodyOf(record), c.body) << c.label;
      EXPECT_EQ(record.reply.bytes.size(), c.reply.size()) << c.label;
    }
  }
}

TEST(ReplyReader, AnySplitOfTheReplyGivesTheSameResult) {
  // The body has a blank line of its own, so a search that ran on past the head would find the
  // wrong end. The 70 first cuts and three follow-up sizes make 210 reads and put a block boundary
  // at every place inside the CR LF CR LF that closes the head.
  const Bytes reply = okHead + "0\r\n\r\n56789";
  for (uint32_t first = 1; first < reply.size(); ++first) {
    for (uint32_t second : {1u, 3u, 1000u}) {
      ConnectionRecord record;
      BlockSource source(reply, {first, second});
      ASSERT_TRUE(readReply(record, source, nullptr)) << first << "+" << second;
      EXPECT_EQ(bodyOf(record), "0\r\n\r\n56789") << first << "+" << second;
      EXPECT_EQ(contentType(record), u"rawxml") << first << "+" << second;
    }
  }
}

TEST(ReplyReader, LongHeadDoublesTheBufferThenSizesItOnce) {
  // This head is 3054 bytes: 17 for the status line, 3013 for the padding header, 22 for the
  // length and 2 for the blank line. It ends within the third block.
  const Bytes head =
      "HTTP/1.1 200 OK\r\nX-Padding: " + Bytes(3000, 'p') + "\r\nContent-Length: 5000\r\n\r\n";
  const Bytes body(5000, 'b');
  ConnectionRecord record;
  BlockSource source(head + body);
  ASSERT_TRUE(readReply(record, source, nullptr));
  // 1024 at first, doubled to 2048 and 4096 while the head is open, then head + body.
  const std::vector<uint32_t> offered(source.offered().begin(), source.offered().begin() + 4);
  // Three reads fill 4096 bytes, 1042 of them body. The last size is what is still missing, asked
  // for in one piece: 3054 + 5000 - 4096 = 3958.
  EXPECT_EQ(offered, (std::vector<uint32_t>{1024, 1024, 2048, static_cast<uint32_t>(head.size() + 5000 - 4096)}));
  EXPECT_EQ(record.reply.bytes.size(), head.size() + body.size());
  EXPECT_EQ(record.reply.position, head.size());
  EXPECT_EQ(bodyOf(record), body);
}

// Memory for the body follows what arrives, not what the head announces: seventy downloads
// from a server that claims 2 GiB each must not take 140 GiB. Large replies still arrive
// whole, in the place reserved for them.
TEST(ReplyReader, BodyMemoryFollowsWhatArrives) {
  ConnectionRecord cut;
  BlockSource claimsTooMuch("HTTP/1.1 200 OK\r\nContent-Length: 2147483000\r\n\r\nabc");
  EXPECT_FALSE(readReply(cut, claimsTooMuch, nullptr));
  EXPECT_EQ(cut.statusCode, 200u);
  EXPECT_LE(cut.reply.bytes.size(), 128u * 1024);

  Bytes body(300 * 1024 + 17, '\0');
  // i * 7 alone repeats every 256 bytes, so a piece misplaced by 1024 would look right; i / 251
  // adds 4 or 5 over that distance and makes the bytes differ.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  const Bytes head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ConnectionRecord whole;
  BlockSource source(head + body, std::vector<uint32_t>(100, 7001));
  ASSERT_TRUE(readReply(whole, source, nullptr));
  EXPECT_EQ(whole.reply.bytes.size(), head.size() + body.size());
  EXPECT_TRUE(bodyOf(whole) == body);
}

// A proxy's answer to CONNECT is a head without a length: the head alone is understood and
// the total stays what the caller had.
TEST(ReplyReader, ParseHeadKeepsTheTotalWithoutALength) {
  struct Case {
    Bytes head;
    uint32_t status;
    Bytes reason;
    uint32_t expected;  // 0: the head's own length
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, " Connection established", 0},
      {"HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\n", 407,
       " Proxy Authentication Required", 65 + 5},
  };
  for (const auto& c : cases) {
    ConnectionRecord record;
    record.reply.bytes.assign(c.head.begin(), c.head.end());
    auto expected = static_cast<uint32_t>(c.head.size());
    // The second argument is where the closing CR LF CR LF begins. The third goes in as the size
    // in hand and comes back as the total to read: for the 407 head 65 goes in and 70 comes out.
    // The buffer is already 70 bytes long before the body is there, while the position stays at
    // 65.
    ASSERT_TRUE(parseHead(record, expected - 4, expected)) << c.head;
    EXPECT_EQ(record.statusCode, c.status) << c.head;
    // The reason keeps the blank after the code, which is why error texts show two blanks before
    // it.
    EXPECT_EQ(record.reasonText, c.reason) << c.head;
    const uint32_t total = c.expected != 0 ? c.expected : static_cast<uint32_t>(c.head.size());
    EXPECT_EQ(expected, total) << c.head;
    EXPECT_EQ(record.reply.bytes.size(), total) << c.head;
    EXPECT_EQ(record.reply.position, c.head.size()) << c.head;
  }
}

TEST(ReplyReader, ContentTypeLosesLeadingBlanksOnly) {
  struct Case {
    const char* header;
    const char16_t* expected;
  };
  const Case cases[] = {
      {"Content-Type:   rawxml", u"rawxml"},
      {"content-TYPE:\trawxml", u"rawxml"},
      {"Content-Type: rawxml; charset=x", u"rawxml; charset=x"},
      {"Content-Type: rawxml  ", u"rawxml  "},
      {"Content-Type :rawxml", u""},
      {"Content-Type", u""},
  };
  for (const auto& c : cases) {
    ConnectionRecord record;
    // The header under test sits between sound lines, so even an unusable one leaves the reply
    // complete and only the type empty.
    BlockSource source("HTTP/1.1 200 OK\r\n" + Bytes(c.header) + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(readReply(record, source, nullptr)) << c.header;
    EXPECT_EQ(contentType(record), c.expected) << c.header;
  }
}

TEST(ReplyReader, ObserverHearsEveryBlockAndCanStop) {
  const Bytes reply = okHead + "0123456789";
  {
    Observer observer;
    ConnectionRecord record;
    BlockSource source(reply, {20, 30, 100});
    EXPECT_TRUE(readReply(record, source, &observer));
    // The source delivers no more than it has: of 71 bytes, 21 are left for the block of 100.
    EXPECT_EQ(observer.blocks, (std::vector<int32_t>{20, 30, static_cast<int32_t>(reply.size() - 50)}));
  }
  {
    Observer observer(1);
    ConnectionRecord record;
    BlockSource source(reply, {20});
    EXPECT_FALSE(readReply(record, source, &observer));
    // A stop is heeded before the next read, here while the head is still incomplete.
    EXPECT_EQ(source.delivered(), 20u) << "reading goes on after a stop";
  }
  {
    Observer observer(2);
    ConnectionRecord record;
    BlockSource source(reply, {static_cast<uint32_t>(okHead.size()), 4});
    EXPECT_FALSE(readReply(record, source, &observer));
    EXPECT_EQ(source.delivered(), okHead.size() + 4);
  }
  {
    // Everything was in before the stop: the reply is complete.
    Observer observer(1);
    ConnectionRecord record;
    BlockSource source(reply);
    // Completeness outranks the stop, so a request that comes with the last block changes nothing.
    EXPECT_TRUE(readReply(record, source, &observer));
    EXPECT_EQ(bodyOf(record), "0123456789");
  }
}

TEST(ReplyReader, ErrorTextForWhatTheConnectionRecorded) {
  struct Case {
    uint32_t status;
    Bytes reason;
    const char16_t* expected;
  };
  // 401 and 407 have fixed texts that replace the reason; the other codes show it as sent. Bytes
  // that form valid UTF-8 are decoded as such, while the lone \xe9 does not and becomes the
  // character of the same number. With status 0 the reason holds the lines of the connection's own
  // failure.
  const Case cases[] = {
      {401, " Unauthorized", u"HTTP Result (401) Требуется авторизация"},
      {407, " Proxy Authentication Required",
       u"HTTP Result (407) Не верно указаны имя пользователя или пароль, проверьте настройки "
       u"прокси - сервера"},
      {500, " Internal Server Error", u"HTTP Result (500)  Internal Server Error"},
      {0, "", u"HTTP Result (0) "},
      {0, "error:0A000086:SSL routines::certificate verify failed\nerror:2\n",
       u"HTTP Result (0) error:0A000086:SSL routines::certificate verify failed\nerror:2\n"},
      // The system's refusal of a server certificate, in its own language, before the lines.
      {0, "\xd0\x9d\xd0\xb5\xd1\x82.\nerror:0A000086:SSL routines::certificate verify failed\n",
       u"HTTP Result (0) Нет.\nerror:0A000086:SSL routines::certificate verify failed\n"},
      {200, " caf\xe9", u"HTTP Result (200)  caf\u00e9"},
  };
  for (const auto& c : cases) {
    ConnectionRecord record;
    record.statusCode = c.status;
    record.reasonText = c.reason;
    EXPECT_EQ(errorText(record), c.expected) << c.status;
  }

  ConnectionRecord longReason;
  longReason.statusCode = 502;
  longReason.reasonText = Bytes(2000, 'r');
  // The reason is cut to 1023 characters; the prefix does not count towards them.
  EXPECT_EQ(errorText(longReason), u"HTTP Result (502) " + Text(1023, u'r'));

  ConnectionRecord timedOut;
  timedOut.systemError = platform::timedOutError();
  // The system error outranks the status, so this 404 must not show in the text.
  timedOut.statusCode = 404;
  // Without this check two empty texts would compare equal below and prove nothing.
  EXPECT_FALSE(platform::systemMessage(timedOut.systemError).empty());
  EXPECT_EQ(errorText(timedOut), platform::systemMessage(timedOut.systemError));
}

TEST(ReplyReader, ReadReplyLeavesAnErrorTextWithTheStatus) {
  ConnectionRecord record;
  BlockSource source("HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_FALSE(readReply(record, source, nullptr));
  // That is 46 bytes of head and 10 of body: an error reply is read to its end although the result
  // is false.
  EXPECT_EQ(source.delivered(), 56u);
  EXPECT_EQ(bodyOf(record), "0123456789");
  EXPECT_EQ(errorText(record), u"HTTP Result (404)  Not Found");
}

// A reply that is held whole (no sink takes it) may not announce more than the bound of held
// replies: it fails at its head, in the system's words for exhausted memory, and its body is
// never read.
TEST(ReplyReader, HeldReplyBeyondItsBoundFailsAtItsHead) {
  // The head for a reply of `total` bytes in all: both totals below have lengths of the same
  // number of digits, so the head's own length is found in one step.
  const auto headFor = [](uint32_t total) {
    const Bytes start = "HTTP/1.1 200 OK\r\nContent-Type: rawxml\r\nContent-Length: ";
    // Room for 8 digits and the closing CR LF CR LF. With the 55 bytes of start the head has 67,
    // so announcing total - 67 makes head and body add up to exactly total. Another number of
    // digits would shift that sum, hence the check below.
    const size_t headLength = start.size() + 8 + 4;
    const std::string length = std::to_string(total - headLength);
    EXPECT_EQ(length.size(), 8u);
    return start + length + "\r\n\r\n";
  };
  struct Case {
    const char* label;
    uint32_t total;
    bool refused;
  };
  const Case cases[] = {
      {"exactly the bound, cut short", heldReplyLimit, false},
      {"one byte beyond the bound", heldReplyLimit + 1, true},
  };
  for (const Case& c : cases) {
    const Bytes head = headFor(c.total);
    ConnectionRecord record;
    // The first block ends with the head, so delivered() shows whether the reader asked for more
    // afterwards.
    BlockSource source(head + "abc", {static_cast<uint32_t>(head.size())});
    EXPECT_FALSE(readReply(record, source, nullptr)) << c.label;
    EXPECT_EQ(record.statusCode, 200u) << c.label;
    if (c.refused) {
      EXPECT_EQ(record.systemError, platform::outOfMemoryError()) << c.label;
      EXPECT_EQ(errorText(record), platform::systemMessage(platform::outOfMemoryError())) << c.label;
      EXPECT_EQ(source.delivered(), head.size()) << c.label;
    } else {
      // A peer that closes early is no system error, so the text falls back to status and reason.
      EXPECT_EQ(record.systemError, 0) << c.label;
      EXPECT_EQ(errorText(record), u"HTTP Result (200)  OK") << c.label;
      EXPECT_EQ(source.delivered(), head.size() + 3) << c.label;
    }
  }
}

#if !defined(_WIN32)
#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAddressSanitizer = true;
#else
constexpr bool underAddressSanitizer = false;
#endif

// A reply that announces almost 2 GiB: with the address space bounded the buffer cannot be
// had, and the read must fail cleanly instead of ending the process.
[[noreturn]] void readHugeReplyWithBoundedMemory() {
  rlimit limit{};
  // This is 512 MiB, far below the announced size. An ordinary process cannot raise a hard limit
  // again once lowered, so this function belongs in a child process that ends with it.
  limit.rlim_cur = limit.rlim_max = rlim_t{512} << 20;
  setrlimit(RLIMIT_AS, &limit);
  ConnectionRecord record;
  BlockSource source("HTTP/1.1 200 OK\r\nContent-Length: 2147483560\r\n\r\nabc");
  const bool complete = readReply(record, source, nullptr);
  // The exit code is all that reaches the parent: 0 needs a failed read, a status already taken
  // from the head and a buffer left below 4096 bytes.
  const bool clean = !complete && record.statusCode == 200 && record.reply.bytes.size() < 4096;
  std::exit(clean ? 0 : 1);
}

TEST(ReplyReaderDeathTest, BufferThatCannotBeAllocatedFailsTheRead) {
  if (underAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An uncaught exception or a signal would end the child without exit code 0 and so fail the
  // test.
  EXPECT_EXIT(readHugeReplyWithBoundedMemory(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace loader

namespace loader {
namespace {

// Collects the body it is offered; can decline it or refuse it after some bytes.
class CollectingSink final : public BodySink {
 public:
  bool beginBody(const ConnectionRecord&, uint32_t length) override {
    ++offers;
    announced = length;
    return take;
  }
  bool takeBody(const uint8_t* bytes, uint32_t length) override {
    body.append(reinterpret_cast<const char*>(bytes), length);
    // The bytes are kept before the answer is given, so a refusal still shows them: with
    // refuseAfter 4 and a block of 10, body holds all 10.
    return body.size() <= refuseAfter;
  }
  bool take = true;
  size_t refuseAfter = static_cast<size_t>(-1);
  int offers = 0;
  uint32_t announced = 0;
  Bytes body;
};

TEST(ReplyReader, SinkTakesTheBodyThroughOneBufferHoweverItIsSplit) {
  const Bytes small = okHead + "0\r\n\r\n56789";
  for (uint32_t first = 1; first < small.size(); ++first) {
    for (uint32_t second : {1u, 3u, 1000u}) {
      ConnectionRecord record;
      BlockSource source(small, {first, second});
      CollectingSink sink;
      ASSERT_TRUE(readReply(record, source, nullptr, &sink)) << first << "+" << second;
      EXPECT_EQ(sink.body, "0\r\n\r\n56789") << first << "+" << second;
      // The sink is told the length of the body alone, without the 61 bytes of head.
      EXPECT_EQ(sink.announced, 10u);
    }
  }

  // Longer than three stream buffers and no multiple of one, so the buffer has to be reused and
  // the last piece is a partial one.
  Bytes body(3 * streamBufferSize + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  const Bytes head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ConnectionRecord record;
  BlockSource source(head + body);
  CollectingSink sink;
  ASSERT_TRUE(readReply(record, source, nullptr, &sink));
  EXPECT_TRUE(sink.body == body);
  EXPECT_LE(record.reply.bytes.size(), streamBufferSize);
  // The capacity is checked too, since a buffer that grew and was cut again would pass the size
  // check.
  EXPECT_LE(record.reply.bytes.capacity(), streamBufferSize + headLimit);
  EXPECT_EQ(record.reply.position, head.size());
}

const Bytes partHead =
    "HTTP/1.1 206 Partial Content\r\nContent-Type: rawxml\r\nContent-Range: bytes 5-9/10\r\n"
    "ETag: \"v1\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 5\r\n\r\n";

TEST(ReplyReader, SinkIsOfferedOnlyWholeSuccessfulRepliesAndCanEndThem) {
  struct Case {
    const char* label;
    Bytes reply;
    bool take;
    size_t refuseAfter;
    bool complete;
    int offers;
    Bytes taken;
  };
  const Bytes notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc";
  // The 404 is not offered at all, nor is the reply whose surplus bytes came along with its head.
  // The reply cut short shows that a sink can receive bytes of a read that fails later, so it must
  // not treat them as complete until readReply() has returned true.
  const Case cases[] = {
      {"taken whole", okHead + "0123456789", true, 100, true, 1, "0123456789"},
      {"declined: held as ever", okHead + "0123456789", false, 100, true, 1, ""},
      {"refused half-way", okHead + "0123456789", true, 4, false, 1, "0123456789"},
      {"status other than 200", notFound, true, 100, false, 0, ""},
      {"more than announced with the head", okHead + "0123456789extra", true, 100, false, 0, ""},
      {"cut short", okHead + "01234", true, 100, false, 1, "01234"},
      {"part taken whole", partHead + "56789", true, 100, true, 1, "56789"},
      // A part is of no use to anyone but the sink that asked: its body is not even read.
      {"part declined", partHead + "56789", false, 100, false, 1, ""},
  };
  for (const Case& c : cases) {
    ConnectionRecord record;
    BlockSource source(c.reply);
    CollectingSink sink;
    sink.take = c.take;
    sink.refuseAfter = c.refuseAfter;
    EXPECT_EQ(readReply(record, source, nullptr, &sink), c.complete) << c.label;
    EXPECT_EQ(sink.offers, c.offers) << c.label;
    EXPECT_EQ(sink.body, c.taken) << c.label;
    // A declined 200 body ends up in the record, just as it would without a sink.
    if (!c.take && c.complete) {
      EXPECT_EQ(bodyOf(record), "0123456789") << c.label;
    }
  }
}

TEST(ReplyReader, PartWithoutASinkFailsAndKeepsWhatNamesIt) {
  ConnectionRecord record;
  BlockSource source(partHead + "56789");
  EXPECT_FALSE(readReply(record, source, nullptr));
  EXPECT_EQ(record.statusCode, 206u);
  // The values are kept as sent, the quotes of the tag included, and survive the failed read.
  EXPECT_EQ(record.contentRange, "bytes 5-9/10");
  EXPECT_EQ(record.entityTag, "\"v1\"");
  EXPECT_EQ(record.lastModified, "Mon, 01 Jan 2024 00:00:00 GMT");
}

TEST(ReplyReader, ContentRangeIsTakenOnlyInItsExactForm) {
  struct Case {
    const char* value;
    bool valid;
    uint64_t first, last, total;
  };
  // Positions count from 0, so last must be below total: 9-9/9 fails because nine bytes end at 8,
  // while 5-5/6 is the single last byte of six. 8589934592 is 2 to the power of 33, so the fields
  // must hold more than 32 bits. The zeros in the invalid rows are never compared.
  const Case cases[] = {
      {"bytes 0-9/10", true, 0, 9, 10},
      {"bytes 100-199/200", true, 100, 199, 200},
      {"bytes 5-5/6", true, 5, 5, 6},
      {"bytes 1-8589934591/8589934592", true, 1, 8589934591ull, 8589934592ull},
      {"bytes 9-9/9", false, 0, 0, 0},        // last past the end
      {"bytes 9-8/10", false, 0, 0, 0},       // last before first
      {"bytes */10", false, 0, 0, 0},         // an unsatisfied range's answer
      {"bytes 0-9/*", false, 0, 0, 0},        // length unknown
      {"bytes 0-9/10 ", false, 0, 0, 0},
      {"Bytes 0-9/10", false, 0, 0, 0},
      {"bytes  0-9/10", false, 0, 0, 0},
      {"bytes 0 -9/10", false, 0, 0, 0},
      {"bytes -1-9/10", false, 0, 0, 0},
      {"bytes 0-9/10000000000000000000", false, 0, 0, 0},  // 20 digits: beyond 64 bits
      {"bytes 0-9", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<ContentRange> range = parseContentRange(c.value);
    ASSERT_EQ(range.has_value(), c.valid) << c.value;
    if (range) {
      EXPECT_EQ(range->first, c.first) << c.value;
      EXPECT_EQ(range->last, c.last) << c.value;
      EXPECT_EQ(range->total, c.total) << c.value;
    }
  }
}

// A head is read into a buffer that doubles up to 64 KiB; one that has not ended there fails
// the reply instead of growing the buffer further.
TEST(ReplyReader, HeadMustEndWithin64KiB) {
  const auto headOf = [](size_t length) {
    const Bytes start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Padding: ";
    // The 47 bytes of start and the 4 of ending frame the padding: a length of 65536 takes 65485
    // bytes of it. A length below 51 would wrap the unsigned subtraction.
    return start + Bytes(length - start.size() - 4, 'p') + "\r\n\r\n";
  };
  struct Case {
    const char* label;
    Bytes reply;
    bool complete;
  };
  // 1024 doubled six times is 65536, so a head of exactly that size still fits, while one byte
  // more leaves its blank line unfinished in the full buffer.
  const Case cases[] = {
      {"head filling the limit exactly", headOf(headLimit) + "ab", true},
      {"head one byte longer", headOf(headLimit + 1) + "ab", false},
      {"head that never ends", "HTTP/1.1 200 OK\r\nX: " + Bytes(4 * headLimit, 'p'), false},
  };
  for (const Case& c : cases) {
    ConnectionRecord record;
    BlockSource source(c.reply);
    EXPECT_EQ(readReply(record, source, nullptr), c.complete) << c.label;
    for (uint32_t offered : source.offered()) EXPECT_LE(offered, headLimit) << c.label;
    // The two extra bytes are the body of the first case. For the endless head this proves that
    // reading stops, as its source holds more than four times the limit.
    EXPECT_LE(source.delivered(), headLimit + 2) << c.label;
  }
}

}  // namespace
}  // namespace loader
