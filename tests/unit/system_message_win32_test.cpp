// The Windows texts behind the codes a connection records.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/system_message.h"

namespace loader::platform {
namespace {

TEST(Win32SystemMessage, SocketAndResolverCodesHaveTheSystemsTextEndingInALineBreak) {
  for (int32_t code : {int32_t{WSAECONNREFUSED}, int32_t{WSAHOST_NOT_FOUND}, timedOutError(),
                       resolverError(WSANO_DATA), int32_t{ERROR_SHARING_VIOLATION}}) {
    SCOPED_TRACE(code);
    const Text message = systemMessage(code);
    ASSERT_GE(message.size(), 3u);
    EXPECT_EQ(message.substr(message.size() - 2), u"\r\n");
  }
  EXPECT_EQ(timedOutError(), WSAETIMEDOUT);
  EXPECT_EQ(resolverError(WSAHOST_NOT_FOUND), WSAHOST_NOT_FOUND);
}

TEST(Win32SystemMessage, OnlyTheLowSixteenBitsSelectTheMessage) {
  EXPECT_EQ(systemMessage(0x70000 | ERROR_SHARING_VIOLATION), systemMessage(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(systemMessage(ERROR_SHARING_VIOLATION).empty());
  EXPECT_EQ(systemMessage(0xFFFF), u"");
}

}  // namespace
}  // namespace loader::platform
