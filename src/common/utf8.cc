/*
 * Checks, repairs and encodes text that may not be UTF-8. SequenceAt alone decides what is well
 * formed; the public functions walk a text with it, so they agree on where each sequence begins
 * and ends.
 */
#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace korva::utf8 {
namespace {

// The length of the valid sequence at the start of `s` (not empty), or 0.
std::size_t SequenceAt(std::string_view s) {
  const auto byte = [&s](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;  // the second byte's range
  // 0xc0 and 0xc1 could only begin overlong forms, so they fall through to 0 like stray
  // continuation bytes.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;  // no overlong forms
    if (b0 == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first, so a sequence cut off by the end of the text is refused before a
  // byte past it is read.
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return len;
}

}  // namespace

std::size_t SequenceLength(std::string_view text, std::size_t at) {
  return at < text.size() ? SequenceAt(text.substr(at)) : 0;
}

bool Valid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = SequenceAt(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string Display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = SequenceAt(text);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Skips one byte only, so valid text right after a broken sequence survives: 0xe4 followed
      // by "A" becomes U+FFFD and "A".
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string PercentBytes(std::string_view bytes) {
  static constexpr boost::urls::grammar::lut_chars kKept = boost::urls::unreserved_chars + '/';
  return boost::urls::encode(bytes, kKept);
}

}  // namespace korva::utf8
