// Text helpers for the two formatting verbs that fmt lacks: a quoted text in the form of Go's
// strconv.Quote, and the name of a value's type.
//
// Thread-safety: all functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace ruva {

// Quote returns s in double quotes with \" \\ \a \b \f \n \r \t \v escaped, bytes that are not
// valid UTF-8 as \xNN, and runes that are not printable as \xNN (control), \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// True when s is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

// True when a and b are equal with ASCII letters compared without case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Demangled name of a type, as typeid reports it.
std::string Demangle(const std::type_info& t);

// The name of the dynamic type of v (its static type when v is not polymorphic).
template <typename T>
std::string TypeName(const T& v) {
  return Demangle(typeid(v));
}

}  // namespace ruva
