#include "base/proxy_url.h"

namespace loader {

Text proxyHostAndPort(TextView url) {
  TextView rest = url;
  while (!rest.empty() && (rest.front() == u' ' || rest.front() == u'\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == u' ' || rest.back() == u'\t')) rest.remove_suffix(1);
  if (const size_t scheme = rest.find(u"://"); scheme != TextView::npos) {
    rest.remove_prefix(scheme + 3);
  }
  if (const size_t end = rest.find_first_of(u"/?#"); end != TextView::npos) {
    rest = rest.substr(0, end);
  }
  if (const size_t at = rest.rfind(u'@'); at != TextView::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.back() == u':') rest.remove_suffix(1);
  return Text(rest);
}

}  // namespace loader
