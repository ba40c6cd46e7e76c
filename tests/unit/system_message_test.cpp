// The Linux texts behind the codes a connection records.
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "platform/system_message.h"

namespace loader::platform {
namespace {

TEST(SystemMessage, TextsForEachKindOfCode) {
  EXPECT_EQ(systemMessage(ECONNREFUSED), u"Connection refused");
  EXPECT_EQ(systemMessage(timedOutError()), u"Connection timed out");

  const int32_t notFound = resolverError(EAI_NONAME);
  EXPECT_LE(notFound, -1000);
  EXPECT_NE(notFound, resolverError(EAI_AGAIN));
  EXPECT_EQ(systemMessage(notFound), fromUtf8(gai_strerror(EAI_NONAME)));
  EXPECT_EQ(systemMessage(resolverError(EAI_AGAIN)), fromUtf8(gai_strerror(EAI_AGAIN)));

  // Codes the system has no text for give none.
  for (int32_t code : {0, -1, -999, 123456}) {
    EXPECT_EQ(systemMessage(code), u"") << code;
  }
}

}  // namespace
}  // namespace loader::platform
#endif
