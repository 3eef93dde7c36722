// White space trimming by the Unicode White_Space property, for labels and runtime messages.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

namespace ruva::birdnet {

// s without the white space at its two ends, read as UTF-8: the ASCII white space, U+0085, U+00A0
// and the other characters that Unicode classes as white space. Bytes that are not valid UTF-8 are
// not white space; neither is a byte-order mark.
std::string_view TrimSpace(std::string_view s);

}  // namespace ruva::birdnet
