/*
 * Fills a program's variables from its command-line arguments and renders the help listing. The
 * defining methods store each default and record the option's name, kind and untyped target
 * pointer in one list, so they have to run before Parse. Parse splits each argument into name and
 * value, looks the name up in that list and hands the text to set, which picks the converter by
 * kind. Converters write the target only on success, and failures travel back as text that Parse
 * wraps in its outcome.
 */
#include "cmd/ruva/flags.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/text.h"

namespace ruva::flags {

std::string ParseInt(const std::string& s, int64_t* out) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  unsigned base = 10;
  if (d.size() >= 2 && d[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter and leaves digits as they are, so "0X1F" and "0x1F"
    // take the same branch.
    char p = static_cast<char>(d[1] | 0x20);
    if (d.size() >= 3 && p == 'x') {
      base = 16;
      d.remove_prefix(2);
    } else if (d.size() >= 3 && p == 'o') {
      base = 8;
      d.remove_prefix(2);
    } else if (d.size() >= 3 && p == 'b') {
      base = 2;
      d.remove_prefix(2);
    } else {
      // A bare prefix such as "0x" also lands here, since the prefix branches need a third
      // character; its "x" then fails the digit test. A single "0" never gets here and stays
      // decimal.
      base = 8;
      d.remove_prefix(1);
    }
  }
  if (d.empty()) return "not an integer";
  // The magnitude is gathered unsigned so that the most negative value fits.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool over = false;
  for (char c : d) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return "not an integer";
    }
    if (digit >= base) return "not an integer";
    // Tests v * base + digit > limit without computing the product, which could wrap. The loop
    // goes on after an overflow so that a bad character further along still yields "not an
    // integer".
    if (!over && (v > (limit - digit) / base)) over = true;
    if (!over) v = v * base + digit;
  }
  if (over) return "out of range";
  *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return "";
}

std::string ParseFloat(const std::string& s, double* out) {
  // strtod skips leading white space and reads "nan(...)"; neither is a number here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])) || s.find('(') != std::string::npos)
    return "not a number";
  // strtod sets errno only on failure, so an old ERANGE has to be cleared first.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return "not a number";
  // "1e999" gives infinity with ERANGE and is refused, while a literal "inf" sets no error and
  // passes. Underflow may also set ERANGE, but its result is finite and is kept.
  if (errno == ERANGE && std::isinf(v)) return "out of range";
  *out = v;
  return "";
}

bool ParseBool(const std::string& s, bool* out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::ranges::find(yes, s) != std::end(yes)) {
    *out = true;
    return true;
  }
  if (std::ranges::find(no, s) != std::end(no)) {
    *out = false;
    return true;
  }
  return false;
}

void FlagSet::define(Flag f) { flags_.push_back(std::move(f)); }

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  define({std::move(name), Kind::String, target, std::move(help), Quote(def)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  define({std::move(name), Kind::Bool, target, std::move(help), def ? "true" : "false"});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  define({std::move(name), Kind::Int, target, std::move(help), fmt::format("{}", def)});
}

void FlagSet::Float(std::string name, double* target, double def, std::string help) {
  *target = def;
  define({std::move(name), Kind::Float, target, std::move(help), fmt::format("{}", def)});
}

// The first match wins if a name was defined twice. The pointer is good only until the next
// define, which may move the list.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// The casts rely on each defining method pairing its kind with the matching pointer type.
std::string FlagSet::set(const Flag& f, const std::string& value) {
  std::string why;
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      return "";
    case Kind::Bool:
      if (ParseBool(value, static_cast<bool*>(f.target))) return "";
      why = "want 1, t, T, true, TRUE, True, 0, f, F, false, FALSE or False";
      break;
    case Kind::Int:
      why = ParseInt(value, static_cast<int64_t*>(f.target));
      break;
    case Kind::Float:
      why = ParseFloat(value, static_cast<double*>(f.target));
      break;
  }
  if (why.empty()) return "";
  return fmt::format("invalid value {} for option --{}: {}", Quote(value), f.name, why);
}

// Options take effect as they are read: a repeated one keeps its last value, and those before a
// Bad or Help result stay stored.
Outcome FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // a path, or a lone "-"
    size_t dashes = 1;
    if (a[1] == '-') {
      if (a.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Bad{fmt::format("bad option syntax: {}", a)};
    ++i;
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Checked only after the lookup fails, so a program may define its own "h" or "help".
      if (name == "h" || name == "help") return Help{};
      return Bad{fmt::format("unknown option: {}", a.substr(0, dashes + name.size()))};
    }
    if (f->kind == Kind::Bool) {
      // A boolean never takes the next argument: "--gpu false" leaves "false" as a path.
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i == args.size()) return Bad{fmt::format("option needs a value: --{}", name)};
      // The next argument is taken whatever it looks like, so "--n -5" passes "-5" and even "--"
      // would serve as a value.
      value = args[i++];
    }
    if (std::string problem = set(*f, value); !problem.empty()) return Bad{std::move(problem)};
  }
  return Parsed{std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())};
}

std::string FlagSet::Listing() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorts pointers, leaving the definition order in flags_ untouched.
  std::ranges::sort(sorted, {}, &Flag::name);
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    const char* kind = "";
    switch (f->kind) {
      case Kind::String: kind = " string"; break;
      case Kind::Bool: kind = "[=bool]"; break;
      case Kind::Int: kind = " int"; break;
      case Kind::Float: kind = " float"; break;
    }
    out += fmt::format("  --{}{}\n        {} (default {})\n", f->name, kind, f->help, f->def);
  }
  return out;
}

}  // namespace ruva::flags
