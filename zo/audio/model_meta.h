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

// A flag: blanks and tabs skipped, text starting "true" reads 1, "false" 0,
// anything else 1 when its integer reading is nonzero. Absent: 0.
int metaFlag(const std::string& text, const char* key);

// A decimal integer read like a meta value ("" or non-numeric: 0).
int readIntText(const char* text);

// The whole file as floats (size / 4, rounded down). A file that cannot be
// opened, or that yields fewer floats than its size promises, reads as empty.
std::vector<float> readFloatFile(const std::string& path);

}  // namespace zo
