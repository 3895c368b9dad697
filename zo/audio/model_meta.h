// Model-directory readers of the audio models: small metadata texts scanned
// for quoted keys (never parsed as JSON) and raw little-endian float32 tables.
#pragma once

#include <string>
#include <vector>

namespace zo {

// The integer after the first `"key"` in `text` and the first colon after it:
// leading white space skipped, an optional sign, digits up to the first other
// character ("2.5" reads 2; text that does not start with a number reads 0;
// values beyond the int range are clamped to it). An absent key, or one with
// no colon after it, gives `fallback`.
int metaInt(const std::string& text, const char* key, int fallback);

// metaInt for a value the caller sizes things by: a value whose whole
// number ("1e400", "1e2", "3000000000") is not the integer metaInt reads,
// not finite or outside the int range is refused with std::runtime_error
// "meta \"key\" reads <value>, not a whole number in the int range".
// A fraction is still cut off ("2.5" reads 2).
int metaIntChecked(const std::string& text, const char* key, int fallback);

// The end of the longest prefix of text[begin..] of the form
// [+-]digits[.digits][(e|E)[+-]digits] (a dot needs a digit on one side);
// `begin` when there is none.
size_t numberPrefixEnd(const std::string& text, size_t begin);

// A flag: blanks and tabs skipped, text starting "true" reads 1, "false" 0,
// anything else 1 when its integer reading is nonzero. Absent: 0.
int metaFlag(const std::string& text, const char* key);

// A decimal integer read like a meta value ("" or non-numeric: 0).
int readIntText(const char* text);

// The whole file as floats (size / 4, rounded down). A file that cannot be
// opened, or that yields fewer floats than its size promises, reads as empty.
std::vector<float> readFloatFile(const std::string& path);

}  // namespace zo
