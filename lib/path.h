// Lexical path helpers with "/" as the only separator; none of them looks at the file system.
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ruva::path {

// Clean: repeated "/" become one, "." elements go, ".." removes the element before it (a ".."
// after a leading "/" is dropped, a leading ".." of a relative path stays), no trailing "/".
// An empty result is ".".
std::string Clean(std::string_view p);

// Join puts one "/" between the non-empty parts and cleans the result; all parts empty gives "".
std::string Join(std::initializer_list<std::string_view> parts);

// Base is the last element, trailing slashes ignored: "" gives ".", all slashes give "/".
std::string Base(std::string_view p);

// Dir is everything but the last element, cleaned: "a" gives ".", "/a" gives "/".
std::string Dir(std::string_view p);

}  // namespace ruva::path
