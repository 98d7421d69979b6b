// Code-point views of file names and paths, which may hold bytes that are not UTF-8: the
// deterministic entry order of the walk and the order of reported paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellor_tessel::scan {

// Code points of the bytes: each well-formed UTF-8 sequence gives its code point, each byte
// that cannot be decoded gives U+DC00 + byte (U+DC80..U+DCFF), so every byte string has
// exactly one code-point form and distinct strings have distinct forms.
std::u32string decode_code_points(std::string_view bytes);
// Unicode full case folding of the code points (ß -> ss, the fi ligature -> fi); the
// stand-ins of undecodable bytes fold to themselves.
std::u32string fold_case(std::u32string_view code_points);
// Compares two byte strings by their code-point forms (<0, 0, >0).
int compare_code_points(std::string_view a, std::string_view b);
// Sorts directory entry names by (case-folded name, name), both by code points.
void sort_entry_names(std::vector<std::string>& names);
// The text cut to its first max_chars characters (an undecodable byte counts as one), never
// splitting a UTF-8 sequence.
std::string cut_characters(std::string_view text, std::size_t max_chars);

}  // namespace pellor_tessel::scan
