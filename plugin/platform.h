// The plug-in's platform layer: UTF-8 text everywhere inside, converters to
// and from UTF-16 for the places a wide-text platform needs them, a cached
// environment reader, file opening and attributes, and the plug-in's own
// location.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace plugin {

// Attribute bits of fileAttributes.
constexpr int kAttrReadOnly = 0x01;
constexpr int kAttrDirectory = 0x10;
constexpr int kAttrReparsePoint = 0x400;  // a symbolic link

// The variable's UTF-8 value, or null for a null name or an unset variable
// (the cache is then not touched). The text returned is never freed: while
// the value stays the same every read returns the same address, and a
// changed value is stored in a new slot, so a pointer another thread still
// holds stays valid.
const char* getenvU8Cached(const char* name);

// Conversions of NUL-terminated text; null gives the empty text. Invalid
// input becomes U+FFFD (overlong forms are accepted).
std::u16string utf8ToUtf16(const char* text);
std::string utf16ToUtf8(const char16_t* text);

// fopen of a UTF-8 path; null when either argument is null or the open fails.
FILE* fopenU8(const char* path, const char* mode);

// Attribute bits of what lies at `path` (a link is described as itself,
// with kAttrDirectory added when it leads to a directory), or -1 when
// nothing is there or the path is empty.
int fileAttributes(const std::string& path);

// True when a regular file opens for reading there (a FIFO or a device is
// refused without being waited on).
bool fileReadable(const std::string& path);

// The plug-in's own file, "/" separated; "" when it cannot be found.
std::string modulePath();
// modulePath() before its last "/"; "" when it has none.
std::string moduleDir();

// Replaces (or creates) a variable of the process environment; false when
// the name is null or empty or the system refuses.
bool setenvU8(const char* name, const char* value);

// A shared library opened by name or path and kept for the life of the
// process (null with the loader's reason in `error`), and one of its symbols
// (null when it has none).
void* openLibrary(const std::string& nameOrPath, std::string& error);
void* librarySymbol(void* library, const char* name);
// The library of that name if the process has it loaded already, else null.
void* openLoadedLibrary(const std::string& name);

void logPrintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// vsnprintf's contract: cut to fit, always terminated (size > 0); returns
// the full length, or -1 on an encoding error.
int formatToBuffer(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace plugin
