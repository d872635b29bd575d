// The texts KORVE reads and writes: decimal integers that wrap modulo 2^32,
// the "%e" form with at least three exponent digits, and the 24-character time text.
#include <cstdlib>
#include <cstring>

#include "korve.h"

// Skips white space, takes one optional sign and the digits after it; the value
// wraps modulo 2^32 like the 32-bit conversion it stands for. Returns false when
// no digit follows. next() hands out one character at a time, EOF at the end.
template <class Next>
static bool scan_decimal(Next next, int32_t *out) {
  int c = next();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') c = next();
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = next();
  }
  if (c < '0' || c > '9') return false;
  uint32_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10u + uint32_t(c - '0');
    c = next();
  }
  *out = int32_t(negative ? 0u - v : v);
  return true;
}

int32_t arg_to_int(const char *text) {
  int32_t v = 0;
  scan_decimal([&text] { return *text ? int(static_cast<unsigned char>(*text++)) : EOF; }, &v);
  return v;
}

// The character that ends the number goes back to the stream, as scanf's %d
// leaves it: "4-5" holds 4 and -5, and "4x5" holds 4 and then no number.
bool scan_int(FILE *f, int32_t *out) {
  int last = EOF;
  const bool got = scan_decimal([f, &last] { return last = std::fgetc(f); }, out);
  if (last != EOF) std::ungetc(last, f);
  return got;
}

void format_e(char *out, size_t size, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6e", v);
  char *e = std::strchr(buf, 'e');
  if (e == nullptr || (e[1] != '+' && e[1] != '-')) {  // inf and nan have no exponent
    std::snprintf(out, size, "%s", buf);
    return;
  }
  char sign = e[1];
  long exponent = std::strtol(e + 2, nullptr, 10);
  *e = '\0';
  std::snprintf(out, size, "%se%c%03ld", buf, sign, exponent);
}

void time_text(char out[25], std::time_t t) {
  static const char *const day[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const month[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (const std::tm *local = std::localtime(&t)) tm = *local;
  // The day of the month has a leading zero, unlike asctime's blank.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s %.3s %02d %02d:%02d:%02d %04d", day[(tm.tm_wday % 7 + 7) % 7],
                month[(tm.tm_mon % 12 + 12) % 12], tm.tm_mday % 100, tm.tm_hour % 100,
                tm.tm_min % 100, tm.tm_sec % 100, (tm.tm_year + 1900) % 10000);
  std::snprintf(out, 25, "%.24s", buf);
}
