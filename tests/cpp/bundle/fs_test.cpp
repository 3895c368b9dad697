/*
 * Exercises the bundle's file-system helpers on POSIX: the UTF-8 getenv and fopen wrappers,
 * statPath and pathExists, makeDir, removeTree, replaceFile and removeFile. Each test builds its
 * own files under a TempDir and checks return values, PathStat fields and file contents. The
 * getenv wrapper caches what it returns, so its test compares returned pointers as well as texts.
 * Symbolic links made with symlink pin down which calls follow a link and which act on the link
 * itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/fixture.h"
#include "zo/bundle/fs.h"
#include "zo/zo.h"

using zotest::ScopedEnv;
using zotest::TempDir;

TEST(GetenvCache, PointerStableWhileUnchangedAndFreshAfterChange) {
    // A null name answers null at once, before any lookup.
    EXPECT_EQ(zo_win_getenv_u8(nullptr), nullptr);
    // The variable starts unset, so the first read must give null rather than a cached or empty
    // string.
    ScopedEnv unset("ZO_TEST_CACHE_VAR", nullptr);
    EXPECT_EQ(zo_win_getenv_u8("ZO_TEST_CACHE_VAR"), nullptr);

    ::setenv("ZO_TEST_CACHE_VAR", "first", 1);
    // After setenv the wrapper must see the new value. Two reads of an unchanged value must return
    // the very same pointer, so a caller may hold it until the variable changes.
    const char* a = zo_win_getenv_u8("ZO_TEST_CACHE_VAR");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "first");
    EXPECT_EQ(zo_win_getenv_u8("ZO_TEST_CACHE_VAR"), a);

    ::setenv("ZO_TEST_CACHE_VAR", "a much longer second value that cannot fit in place", 1);
    // The longer value cannot reuse the earlier storage. Still, the text must be the new one, and
    // repeated reads again share one pointer.
    const char* b = zo_win_getenv_u8("ZO_TEST_CACHE_VAR");
    EXPECT_STREQ(b, "a much longer second value that cannot fit in place");
    EXPECT_EQ(zo_win_getenv_u8("ZO_TEST_CACHE_VAR"), b);

    ::setenv("ZO_TEST_CACHE_VAR", "h\xc3\xa9llo \xe2\x82\xac", 1);
    // Multibyte UTF-8 bytes come back byte for byte.
    EXPECT_STREQ(zo_win_getenv_u8("ZO_TEST_CACHE_VAR"), "h\xc3\xa9llo \xe2\x82\xac");

    // Unsetting leaves the entry; the call itself answers NULL.
    ::unsetenv("ZO_TEST_CACHE_VAR");
    // The wrapper answers null as soon as the variable is unset, even though its cache entry
    // stays.
    EXPECT_EQ(zo_win_getenv_u8("ZO_TEST_CACHE_VAR"), nullptr);
}

TEST(Fopen, RefusesEmptyArgumentsAndOpensUtf8Names) {
    TempDir d;
    // A null or empty path and a null or empty mode are each refused with null.
    EXPECT_EQ(zo_win_fopen_u8(nullptr, "rb"), nullptr);
    EXPECT_EQ(zo_win_fopen_u8("", "rb"), nullptr);
    EXPECT_EQ(zo_win_fopen_u8((d / "x").c_str(), ""), nullptr);
    EXPECT_EQ(zo_win_fopen_u8((d / "x").c_str(), nullptr), nullptr);
    // The name itself holds multibyte UTF-8 bytes. The file the fixture writes under that name
    // must be the one the wrapper opens, reading back as "abc".
    const std::string name = d / "gr\xc3\xbc\xc3\x9f-\xe6\x97\xa5.bin";
    zotest::writeFile(name, "abc");
    FILE* f = zo_win_fopen_u8(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    EXPECT_EQ(std::fread(buf, 1, 3, f), 3u);
    EXPECT_STREQ(buf, "abc");
    std::fclose(f);
}

TEST(StatPath, DescribesFilesDirectoriesAndLinks) {
    TempDir d;
    zo::PathStat st;
    // A failed stat still writes the struct and clears exists.
    EXPECT_FALSE(zo::statPath(d / "missing", st, true));
    EXPECT_FALSE(st.exists);

    zotest::writeFile(d / "f", "12345");
    ASSERT_TRUE(zo::statPath(d / "f", st, true));
    EXPECT_TRUE(st.isRegular);
    EXPECT_FALSE(st.isDirectory);
    EXPECT_EQ(st.size, 5u);
    // Five bytes written give size 5, and fileIndex is nonzero for a real file.
    EXPECT_NE(st.fileIndex, 0u);
    // The bound is a seconds count scaled by 10^9, so this passes only when mtimeNs holds
    // nanoseconds rather than seconds.
    EXPECT_GT(st.mtimeNs, 1000000000LL * 1600000000LL);

    ASSERT_TRUE(zo::makeDir(d / "dir"));
    ASSERT_EQ(::symlink((d / "dir").c_str(), (d / "link").c_str()), 0);
    // With follow false the link itself is described: it exists but counts as neither a directory
    // nor a regular file.
    ASSERT_TRUE(zo::statPath(d / "link", st, false));
    EXPECT_TRUE(st.exists);
    EXPECT_FALSE(st.isDirectory);
    EXPECT_FALSE(st.isRegular);
    // With follow true the same path describes the directory the link points to.
    ASSERT_TRUE(zo::statPath(d / "link", st, true));
    EXPECT_TRUE(st.isDirectory);

    // pathExists follows links: a dangling one names nothing.
    EXPECT_TRUE(zo::pathExists(d / "f"));
    EXPECT_TRUE(zo::pathExists(d / "link"));
    EXPECT_FALSE(zo::pathExists(d / "missing"));
    ASSERT_EQ(::symlink((d / "missing").c_str(), (d / "dangling").c_str()), 0);
    // The dangling link exists as a link, but pathExists reports false because its target does
    // not.
    EXPECT_FALSE(zo::pathExists(d / "dangling"));
    EXPECT_FALSE(zo::pathExists(""));
}

TEST(MakeDir, ExistingDirectoryYesFileOrLinkNo) {
    TempDir d;
    // makeDir creates one level and succeeds again on an existing directory, so repeated calls are
    // harmless.
    EXPECT_TRUE(zo::makeDir(d / "a"));
    EXPECT_TRUE(zo::makeDir(d / "a"));
    zotest::writeFile(d / "file", "");
    // An existing file at the name makes it fail, and so does a link, even one pointing to a
    // directory.
    EXPECT_FALSE(zo::makeDir(d / "file"));
    ASSERT_EQ(::symlink((d / "a").c_str(), (d / "l").c_str()), 0);
    EXPECT_FALSE(zo::makeDir(d / "l"));
    // Missing parents are not created, so this fails; the empty path fails too.
    EXPECT_FALSE(zo::makeDir(d / "no/such/parent"));
    EXPECT_FALSE(zo::makeDir(""));
}

// removeTree must delete links inside the tree as links and never descend through them, so the
// files they reach outside keep their contents.
TEST(RemoveTree, NeverFollowsLinksOutOfTheTree) {
    TempDir outside, d;
    zotest::writeFile(outside / "keep.txt", "precious");
    ASSERT_TRUE(zo::makeDir(outside / "sub"));
    zotest::writeFile(outside / "sub/keep2.txt", "precious");

    const std::string root = d / "tree";
    ASSERT_TRUE(zo::makeDir(root));
    ASSERT_TRUE(zo::makeDir(root + "/nested"));
    // The read-only file must still be removed. On POSIX, removing a file needs write permission
    // on its directory, not on the file.
    zotest::writeFile(root + "/nested/ro.txt", "x");
    ::chmod((root + "/nested/ro.txt").c_str(), 0444);
    ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "keep.txt").c_str(), (root + "/nested/filelink").c_str()), 0);

    zo::removeTree(root);
    zo::PathStat st;
    // Checked without following links, so even a leftover link would count as present.
    EXPECT_FALSE(zo::statPath(root, st, false));
    EXPECT_EQ(zotest::readFile(outside / "keep.txt"), "precious");
    EXPECT_EQ(zotest::readFile(outside / "sub/keep2.txt"), "precious");

    // A link given as the root is removed as a link.
    ASSERT_EQ(::symlink(outside.path().c_str(), (d / "rootlink").c_str()), 0);
    // Given a link as the root, only the link goes, and the outside directory still holds its
    // file.
    zo::removeTree(d / "rootlink");
    EXPECT_FALSE(zo::statPath(d / "rootlink", st, false));
    EXPECT_TRUE(zo::statPath(outside / "keep.txt", st, true));

    zo::removeTree(d / "does-not-exist");  // silent
}

TEST(ReplaceFile, ReplacesAtomicallyAndFailsCleanly) {
    TempDir d;
    zotest::writeFile(d / "new", "new bytes");
    zotest::writeFile(d / "old", "old");
    // replaceFile moves the new file over the existing one, so "old" now holds the new bytes.
    EXPECT_TRUE(zo::replaceFile(d / "new", d / "old"));
    EXPECT_EQ(zotest::readFile(d / "old"), "new bytes");

    zotest::writeFile(d / "from", "data");
    // A target in a missing directory fails, and the source keeps its data.
    EXPECT_FALSE(zo::replaceFile(d / "from", d / "missing-dir/to"));
    EXPECT_EQ(zotest::readFile(d / "from"), "data");
    // Removing a missing file reports false rather than success.
    EXPECT_FALSE(zo::removeFile(d / "missing"));
    EXPECT_TRUE(zo::removeFile(d / "from"));
}
