/*
 * Decodes UTF-8 by hand and builds validation and quoting on it. Quote and ValidUTF8 both walk a
 * string with DecodeRune, whose result is the step to the next rune and whose 0 means invalid
 * bytes: ValidUTF8 stops there, while Quote escapes one byte and goes on. Quote then asks IsPrint
 * whether to copy a rune as it is or to escape it, with AppendHex for the numeric forms. Case
 * folding and demangling stand alone.
 */
#include "lib/text.h"

#include <cxxabi.h>
#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace ruva {

namespace {

// Decodes one rune at s[i]; returns its length, or 0 when the bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned c0 = b(0);
  if (c0 < 0x80) {
    out = c0;
    return 1;
  }
  // The bound is tested before the byte is read, so a sequence cut off by the end of s gives 0:
  // for a final E2 82, left is 2 and cont(2) fails.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because two bytes starting with them could only encode values below
  // 0x80, an overlong form.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    out = ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Three bytes can also spell overlong values and surrogates: ED A0 80 gives 0xD800 and is
    // refused.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    out = r;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F4 90 80 80 gives 0x110000, just past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    out = r;
    return 4;
  }
  return 0;
}

// The static is initialised once, even when several threads call at the same time. An explicit
// locale keeps the answer independent of setlocale. It is null when C.UTF-8 cannot be opened, and
// IsPrint then refuses the runes it would have looked up.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Printable in the sense of Go's unicode.IsPrint: graphic characters and the ASCII space, but no
// other space character.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  switch (r) {
    case 0x00A0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200A) return false;
  // Format characters (category Cf), which the C library counts as graphic.
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [lo, hi] : kFormat)
    if (r >= lo && r <= hi) return false;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return iswgraph_l(static_cast<wint_t>(r), loc) != 0;
}

void AppendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first and zero-padded: 0xA0 with 4 digits gives 00a0.
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // One byte only, so that decoding resumes at the very next one: FF 61 C3 becomes \xffa\xc3.
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Demangle(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so free has to release it.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !name) return t.name();
  return name.get();
}

}  // namespace ruva
