/*
 * Checks the identifier text: a fixed prefix followed by a GUID in capital hexadecimal. Known
 * GUIDs pin the digit layout and fresh ones must differ. Threads asking at the same time show that
 * a repeated call gives a thread its earlier text, while other threads get other texts.
 */
#include "env/request_identifier.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>
#include <vector>

namespace loader {
namespace {

// 8 prefix characters and 32 digits make 40; lower-case digits fail.
bool isIdentifier(const Text& text) {
  if (text.size() != 40 || text.substr(0, 8) != u"Vantrel-") return false;
  for (char16_t c : text.substr(8)) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

TEST(RequestIdentifier, WritesTheGuidFieldsInRegistryOrder) {
  // {01234567-89AB-CDEF-0123-456789ABCDEF}
  const platform::Guid guid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(identifierFromGuid(guid), u"Vantrel-0123456789ABCDEF0123456789ABCDEF");
  // Leading zeros of every field are kept.
  const platform::Guid small{0x1, 0x2, 0x3, {0, 1, 0, 0, 0, 0, 0, 0xA}};
  EXPECT_EQ(identifierFromGuid(small), u"Vantrel-0000000100020003000100000000000A");
}

TEST(RequestIdentifier, FreshGuidsAreVersionFourAndDiffer) {
  platform::Guid first;
  platform::Guid second;
  ASSERT_TRUE(platform::createGuid(first));
  ASSERT_TRUE(platform::createGuid(second));
  // The top four bits of data3 hold the version, and the top two bits of data4 must be binary 10.
  EXPECT_EQ(first.data3 >> 12, 4);
  EXPECT_EQ(first.data4[0] & 0xC0, 0x80);
  EXPECT_NE(identifierFromGuid(first), identifierFromGuid(second));
}

TEST(RequestIdentifier, ConcurrentThreadsEachKeepTheirOwn) {
  constexpr int threadCount = 8;
  // Sized before the threads start, so each thread writes only its own element without a lock, and
  // the joins come before any read.
  std::vector<Text> firstCalls(threadCount);
  std::vector<Text> secondCalls(threadCount);
  // Every thread stays alive until all have asked twice, so no thread id is reused.
  std::barrier allAsked(threadCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i) {
    threads.emplace_back([&, i] {
      firstCalls[i] = requestIdentifier();
      secondCalls[i] = requestIdentifier();
      allAsked.arrive_and_wait();
    });
  }
  for (auto& thread : threads) thread.join();

  const Text mainThread = requestIdentifier();
  EXPECT_EQ(requestIdentifier(), mainThread);
  std::set<Text> distinct{mainThread};
  for (int i = 0; i < threadCount; ++i) {
    EXPECT_TRUE(isIdentifier(firstCalls[i])) << toUtf8(firstCalls[i]);
    EXPECT_EQ(firstCalls[i], secondCalls[i]) << "thread " << i;
    distinct.insert(firstCalls[i]);
  }
  // Eight workers and the main thread make nine; a shared text would shrink the set.
  EXPECT_EQ(distinct.size(), threadCount + 1u);
}

}  // namespace
}  // namespace loader
