// A small command-line option parser: options with one or two leading dashes, values after "="
// or in the next argument, booleans only with "=", integers with base prefixes. Parsing stops at
// the first argument that is not an option. It never ends the process itself: it says what to do.
//
// Thread-safety: a FlagSet is used by one thread; the variables it fills belong to its caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ruva::flags {

// What Parse decided.
struct Parsed {
  std::vector<std::string> rest;  // the arguments from the first non-option on
};
struct Help {};  // -h or -help was given
struct Bad {
  std::string problem;  // one line naming what is wrong, without a line end
};
using Outcome = std::variant<Parsed, Help, Bad>;

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each definition stores the default in *target at once; Parse overwrites it when the option is
  // given. target must outlive the FlagSet's use.
  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);
  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  void Float(std::string name, double* target, double def, std::string help);

  Outcome Parse(std::span<const std::string> args);

  // The heading line, then every option sorted by name with its kind, help text and default.
  std::string Listing() const;

 private:
  enum class Kind { String, Bool, Int, Float };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string def;  // the default as the listing shows it
  };
  Flag* find(std::string_view name);
  void define(Flag f);
  static std::string set(const Flag& f, const std::string& value);  // the problem, or empty

  std::string program_;
  std::vector<Flag> flags_;
};

// A signed 64-bit integer: an optional sign, then decimal, 0x/0X hexadecimal, 0o/0O or a bare
// leading 0 octal (so 010 is 8), or 0b/0B binary. Empty on success, else the reason ("not an
// integer" or "out of range"); *out is left alone then.
std::string ParseInt(const std::string& s, int64_t* out);
// A decimal or hexadecimal floating-point number, "inf" or "nan", with nothing around it.
std::string ParseFloat(const std::string& s, double* out);
// 1 t T true TRUE True / 0 f F false FALSE False.
bool ParseBool(const std::string& s, bool* out);

}  // namespace ruva::flags
