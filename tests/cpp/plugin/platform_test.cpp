// The plug-in's platform layer: converters, cached environment reads,
// attributes and the plug-in's own location.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture.h"
#include "plugin/platform.h"

using namespace plugin;

TEST(PluginUtf, Utf8ToUtf16Table) {
    struct Case {
        const char* in;
        std::u16string out;
    };
    const Case cases[] = {
        {"A\xC3(", u"A\uFFFD("},                            // broken 2-byte sequence: '(' decoded on its own
        {"\xE2\x82\xAC", u"\u20AC"},                         // euro sign
        {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},  // beyond the BMP: a surrogate pair
        {"\xED\xA0\x80", u"\uFFFD"},                         // an encoded surrogate
        {"\x80x", u"\uFFFDx"},                               // a lone continuation byte
        {"\xF8\xFF", u"\uFFFD\uFFFD"},                       // bytes that lead nothing
        {"\xF4\x90\x80\x80", u"\uFFFD"},                     // past U+10FFFF
        {"\xC0\x81", u"\u0001"},                             // overlong forms are accepted
        {"\xE2\x82", u"\uFFFD"},                             // cut by the terminator
        {"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
    EXPECT_EQ(utf8ToUtf16(nullptr), u"");
}

TEST(PluginUtf, Utf16ToUtf8Table) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const Case cases[] = {
        {std::u16string{0xD800, 0x41}, "\xEF\xBF\xBD" "A"},  // a lone high surrogate
        {std::u16string{0xDC00}, "\xEF\xBF\xBD"},              // a lone low surrogate
        {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {u"\u20AC\u00E9z", "\xE2\x82\xAC\xC3\xA9z"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf16ToUtf8(c.in.c_str()), c.out);
    EXPECT_EQ(utf16ToUtf8(nullptr), "");
}

TEST(PluginEnv, SameAddressWhileUnchangedNewSlotWhenChanged) {
    zotest::ScopedEnv env("VANTORIX_PLUGIN_TEST_VAR", "one");
    const char* a = getenvU8Cached("VANTORIX_PLUGIN_TEST_VAR");
    const char* b = getenvU8Cached("VANTORIX_PLUGIN_TEST_VAR");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    ::setenv("VANTORIX_PLUGIN_TEST_VAR", "two", 1);
    const char* c = getenvU8Cached("VANTORIX_PLUGIN_TEST_VAR");
    EXPECT_STREQ(c, "two");
    EXPECT_STREQ(a, "one");  // the earlier text is still there for whoever holds it
    ::setenv("VANTORIX_PLUGIN_TEST_VAR", "one", 1);
    EXPECT_EQ(getenvU8Cached("VANTORIX_PLUGIN_TEST_VAR"), a);
    EXPECT_EQ(getenvU8Cached(nullptr), nullptr);
    EXPECT_EQ(getenvU8Cached("VANTORIX_PLUGIN_SURELY_UNSET"), nullptr);
}

// Readers keep using the text they were handed while other threads read a
// changed value (a use after free if a changed value overwrote the stored
// text). The environment itself is not safe to change under getenv, so only
// the calls are serialised; the texts are read outside the lock.
TEST(PluginEnv, ReadersRacingAValueChange) {
    const std::string a(36, 'a'), b(36, 'b');
    zotest::ScopedEnv env("VANTORIX_PLUGIN_RACE", a.c_str());
    std::mutex envMu;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const char* v;
                {
                    std::lock_guard<std::mutex> lock(envMu);
                    v = getenvU8Cached("VANTORIX_PLUGIN_RACE");
                }
                const std::string copy = v;
                if (copy != a && copy != b) ++bad;
            }
        });
    for (int i = 0; i < 2000; ++i) {
        std::lock_guard<std::mutex> lock(envMu);
        ::setenv("VANTORIX_PLUGIN_RACE", (i % 2) ? b.c_str() : a.c_str(), 1);
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(PluginFiles, AttributesAndReadable) {
    zotest::TempDir dir;
    zotest::writeFile(dir / "f", "x");
    ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "lf").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "ld").c_str()), 0);
    EXPECT_EQ(fileAttributes(dir / "f"), 0);
    EXPECT_EQ(fileAttributes(dir.path()), kAttrDirectory);
    EXPECT_EQ(fileAttributes(dir / "lf"), kAttrReparsePoint);
    EXPECT_EQ(fileAttributes(dir / "ld"), kAttrReparsePoint | kAttrDirectory);
    EXPECT_EQ(fileAttributes(dir / "missing"), -1);
    EXPECT_EQ(fileAttributes(""), -1);
    ::chmod((dir / "f").c_str(), 0444);
    EXPECT_EQ(fileAttributes(dir / "f"), kAttrReadOnly);
    EXPECT_TRUE(fileReadable(dir / "f"));
    EXPECT_FALSE(fileReadable(dir / "missing"));
    EXPECT_EQ(fopenU8(nullptr, "rb"), nullptr);
    EXPECT_EQ(fopenU8((dir / "f").c_str(), nullptr), nullptr);
}

TEST(PluginModule, ModuleDirIsTheDirectoryOfTheBinaryHoldingTheCode) {
    // The platform layer is linked into this test program.
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string exe(buf, static_cast<size_t>(n));
    EXPECT_EQ(modulePath(), exe);
    EXPECT_EQ(moduleDir(), exe.substr(0, exe.rfind('/')));
}

TEST(PluginFormat, BoundedFormatting) {
    char buf[6];
    EXPECT_EQ(formatToBuffer(buf, sizeof buf, "%s-%d", "abc", 1234), 8);
    EXPECT_STREQ(buf, "abc-1");
    EXPECT_EQ(formatToBuffer(buf, sizeof buf, "%d", 7), 1);
    EXPECT_STREQ(buf, "7");
}
