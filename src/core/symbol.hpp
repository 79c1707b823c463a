#pragma once
// The one rule for symbol text: trimmed and upper-cased with full Unicode rules, the same for the
// command line, the symbol box and the symbols that documents from peers carry.

#include <string>
#include <string_view>

namespace depthwarden::symbol {

// Full Unicode upper-casing with language-independent rules (the result may be longer than the input,
// e.g. ß -> SS). Invalid UTF-8 is returned unchanged.
std::string to_upper(std::string_view utf8);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Trimmed, then upper-cased; empty when nothing is left.
std::string normalize(std::string_view text);

}  // namespace depthwarden::symbol
