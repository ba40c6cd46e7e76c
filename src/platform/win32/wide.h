#pragma once
// Text is UTF-16 and so is the wide character of Windows: the two convert by reinterpreting.
#include <windows.h>

#include <string>

#include "base/text.h"

namespace loader::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

// A NUL-terminated copy for the system's W functions.
inline std::wstring toWide(TextView text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

inline Text fromWide(const wchar_t* text, size_t length) {
  return Text(reinterpret_cast<const char16_t*>(text), length);
}

inline Text fromWide(const wchar_t* text) { return fromWide(text, text ? wcslen(text) : 0); }

inline Text fromWide(const std::wstring& text) { return fromWide(text.data(), text.size()); }

}  // namespace loader::platform
