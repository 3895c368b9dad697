// The plug-in's private unwrap of packed avatars.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/fixture.h"
#include "common/imx_build.h"
#include "plugin/platform.h"
#include "plugin/unwrap.h"

using namespace plugin;
using zotest::ImxEntry;
using zotest::imxBytes;
using zotest::readFile;
using zotest::ScopedEnv;
using zotest::TempDir;
using zotest::writeFile;

namespace {

// Sorting makes comparisons independent of the order listDir returns.
std::vector<std::string> sortedList(const std::string& dir) {
    auto names = listDir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Only the version-2 layout counts as a container. The same member in version 1, a five-byte
// header stub, a directory and the empty path are all refused.
TEST(PluginUnwrap, ContainerTest) {
    TempDir d;
    writeFile(d / "v2", imxBytes({{"a", "x"}}));
    writeFile(d / "v1", imxBytes({{"a", "x"}}, 1));
    writeFile(d / "short", std::string("IMX\0\2", 5));
    EXPECT_TRUE(imxIsContainer(d / "v2"));
    EXPECT_FALSE(imxIsContainer(d / "v1"));  // the plug-in then treats the path as a bundle directory
    EXPECT_FALSE(imxIsContainer(d / "short"));
    EXPECT_FALSE(imxIsContainer(d.path()));
    EXPECT_FALSE(imxIsContainer(""));
}

// The expected prefix has a single slash, so the doubled trailing slash in TMPDIR is collapsed.
// Each call makes a new directory named with the prefix, the pid, a dash and eight more
// characters, with mode 0700.
TEST(PluginUnwrap, PrivateDirectoryIsNewAndOwnerOnly) {
    TempDir d;
    ScopedEnv tmp("TMPDIR", (d.path() + "//").c_str());
    const std::string a = makeTempDir("libengine-m2l");
    const std::string b = makeTempDir("libengine-m2l");
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);  // two sessions, two directories
    EXPECT_EQ(a.rfind(d.path() + "/libengine-m2l-" + std::to_string(::getpid()) + "-", 0), 0u) << a;
    EXPECT_EQ(a.size(), (d.path() + "/libengine-m2l-" + std::to_string(::getpid()) + "-").size() + 8);
    struct stat sb{};
    ASSERT_EQ(::stat(a.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

// Creation succeeds only when the call makes the directory itself. An existing directory, a
// symbolic link, or a second call on its own result all return false.
TEST(PluginUnwrap, PlantedDirectoryOrLinkIsNeverAdopted) {
    TempDir d;
    writeFile(d / "target", "");
    ASSERT_EQ(::mkdir((d / "planted").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((d / "target").c_str(), (d / "link").c_str()), 0);
    EXPECT_FALSE(createPrivateDir(d / "planted"));
    EXPECT_FALSE(createPrivateDir(d / "link"));
    EXPECT_TRUE(createPrivateDir(d / "fresh"));
    EXPECT_FALSE(createPrivateDir(d / "fresh"));
}

// Members include nested paths, a backslash name and a 20 MiB payload from a seeded generator, so
// runs repeat. The output path's trailing slash is accepted.
TEST(PluginUnwrap, MembersLandInSubdirectoriesByteEqual) {
    TempDir d;
    std::string big(20u << 20, '\0');
    std::mt19937 rng(5);
    for (char& c : big) c = static_cast<char>(rng());
    writeFile(d / "c.imx", imxBytes({{"manifest.json", "{}"}, {"a/b/c.onnx", "abc"}, {"m\\n.onnx", "mn"}, {"big.f16", big}}));
    EXPECT_EQ(imxUnwrapAll(d / "c.imx", d / "out/"), 0);
    EXPECT_EQ(readFile(d / "out/manifest.json"), "{}");
    EXPECT_EQ(readFile(d / "out/a/b/c.onnx"), "abc");
    EXPECT_EQ(readFile(d / "out/m/n.onnx"), "mn");  // "\" is a separator
    // Comparing with == inside EXPECT_TRUE keeps gtest from printing 20 MiB on a failure.
    EXPECT_TRUE(readFile(d / "out/big.f16") == big);

    writeFile(d / "empty.imx", imxBytes({}));
    // An empty container unwraps with status 0 and leaves no files.
    EXPECT_EQ(imxUnwrapAll(d / "empty.imx", d / "empty"), 0);
    EXPECT_TRUE(listDir(d / "empty").empty());
}

// Each unsafe name follows a harmless member. Status 2 together with an absent output folder shows
// that every name is checked before the first write, including ".." inside a name such as "x..y".
TEST(PluginUnwrap, UnsafeNamesRefusedBeforeAnythingIsWritten) {
    TempDir d;
    for (const char* bad : {"/etc/x", "\\x", "C:x", "../x", "a/../b", "x..y", ""}) {
        SCOPED_TRACE(bad);
        writeFile(d / "c.imx", imxBytes({{"ok", "1"}, {bad, "2"}}));
        EXPECT_EQ(imxUnwrapAll(d / "c.imx", d / "out"), 2);
        EXPECT_EQ(fileAttributes(d / "out"), -1);
    }
    // A single dot passes the name rules, then cannot be written as a file.
    writeFile(d / "dot.imx", imxBytes({{".", "1"}}));
    EXPECT_EQ(imxUnwrapAll(d / "dot.imx", d / "dot"), 2);
}

// Each bad table gives status 2, an empty member list, and no output folder when unwrapped. For
// the last size case, offset 27 plus size 2^64 - 4 wraps to 23 in 64 bits, and must still be
// refused.
TEST(PluginUnwrap, TableReadStatuses) {
    TempDir d;
    const uint64_t huge = UINT64_MAX - 3;
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    const std::string good = imxBytes({{"a", "xyz"}});
    const Case cases[] = {
        {"version 1", imxBytes({{"a", "x"}}, 1), 2},
        {"too short", "IMX\0", 2},
        {"cut table", good.substr(0, 12), 2},
        {"offset past end", imxBytes({{"a", "x", 1000, 1}}), 2},
        {"size past end", imxBytes({{"a", "x", {}, 2}}), 2},
        {"offset near 2^64", imxBytes({{"a", "x", huge, 1}}), 2},
        {"size near 2^64", imxBytes({{"a", "x", 8 + 2 + 1 + 16, huge}}), 2},
        {"good", good, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(d / "c.imx", c.bytes);
        FILE* f = nullptr;
        uint64_t size = 0;
        std::vector<ImxMember> members;
        EXPECT_EQ(imxReadToc(d / "c.imx", f, size, members), c.status);
        // Any FILE that imxReadToc hands back is closed here, so later writes to the same path
        // start clean.
        if (f) std::fclose(f);
        if (c.status) {
            EXPECT_TRUE(members.empty());
            EXPECT_EQ(imxUnwrapAll(d / "c.imx", d / "out"), 2);
            EXPECT_EQ(fileAttributes(d / "out"), -1);
        }
    }
    FILE* f = nullptr;
    uint64_t size = 0;
    std::vector<ImxMember> members;
    // Paths that cannot be opened as a file give status 1: empty, a directory, or missing. An
    // empty output path passed to imxUnwrapAll also gives status 1.
    EXPECT_EQ(imxReadToc("", f, size, members), 1);
    EXPECT_EQ(imxReadToc(d.path(), f, size, members), 1);
    EXPECT_EQ(imxReadToc(d / "missing", f, size, members), 1);
    EXPECT_EQ(imxUnwrapAll("", d / "out"), 1);
    EXPECT_EQ(imxUnwrapAll(d / "c.imx", ""), 1);
}

// Links inside the tree are removed as links, leaving their targets intact, and a read-only file
// does not stop removal.
TEST(PluginUnwrap, RemoveTreeFollowsNoLink) {
    TempDir d;
    writeFile(d / "outside.txt", "keep");
    ASSERT_EQ(::mkdir((d / "outdir").c_str(), 0777), 0);
    writeFile(d / "outdir/keep", "keep");
    ASSERT_TRUE(makeDirTree(d / "tree/a/b"));
    writeFile(d / "tree/a/b/ro", "x");
    ::chmod((d / "tree/a/b/ro").c_str(), 0444);
    ASSERT_EQ(::symlink((d / "outside.txt").c_str(), (d / "tree/a/lf").c_str()), 0);
    ASSERT_EQ(::symlink((d / "outdir").c_str(), (d / "tree/ld").c_str()), 0);
    removeDirTree(d / "tree");
    EXPECT_EQ(fileAttributes(d / "tree"), -1);
    EXPECT_EQ(readFile(d / "outside.txt"), "keep");
    EXPECT_EQ(readFile(d / "outdir/keep"), "keep");
    removeDirTree(d / "nothing");  // nothing there: nothing happens
    // Only the two entries outside the tree remain.
    EXPECT_EQ(sortedList(d.path()), (std::vector<std::string>{"outdir", "outside.txt"}));
}

// Truncations, flipped bytes, huge counts, offsets and sizes: every result
// is 0 or 2 and every read stays inside the file (ASan and UBSan watch).
TEST(PluginUnwrap, MutatedContainers) {
    TempDir d;
    const std::string base = imxBytes({{"manifest.json", "{\"NT\": 3}"}, {"a/b.bin", std::string(300, 'q')}, {"c", "z"}});
    std::mt19937 rng(11);
    // The 600 runs cycle through four mutations. They are truncation at a random length, three XOR
    // flips with a nonzero mask (1 to 255), up to eight 0xff bytes starting between byte 6 and 45,
    // and random values at bytes 6 and 7.
    for (int i = 0; i < 600; ++i) {
        std::string bytes = base;
        switch (i % 4) {
            // rng() % size is always below size, so each truncation removes at least one byte.
            case 0: bytes.resize(rng() % bytes.size()); break;
            case 1:
                for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
                break;
            case 2: {
                const size_t at = 6 + rng() % 40;
                for (int k = 0; k < 8 && at + k < bytes.size(); ++k) bytes[at + k] = static_cast<char>(0xff);
                break;
            }
            case 3: bytes[6] = static_cast<char>(rng()), bytes[7] = static_cast<char>(rng()); break;
        }
        writeFile(d / "m.imx", bytes);
        // Each run gets its own output folder, removed afterwards, so partial output from one
        // mutation cannot affect the next.
        const std::string out = d / ("o" + std::to_string(i));
        const int st = imxUnwrapAll(d / "m.imx", out);
        ASSERT_TRUE(st == 0 || st == 2) << i;
        removeDirTree(out);
    }
}

// Hostile containers: each is refused with its reason before anything is
// written, without blocking, in bounded memory and time.
TEST(PluginUnwrap, HostileContainersAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        std::function<void(const std::string& container)> make;
        int status;
        // The make function puts the hostile object at the container path; why is the expected
        // reason text.
        std::string why;  // "C" at the start stands for the container path
    };
    auto bytes = [](const std::string& b) { return [b](const std::string& c) { writeFile(c, b); }; };
    // The claimed totals are 200 x 1048576 = 209715200 and 1100 x 65536 = 72089600 bytes, each
    // above the stated limit. Control characters in names appear escaped as \x followed by two hex
    // digits.
    const Case cases[] = {
        {"200 members over one 1 MiB payload", bytes(zotest::imxSharedPayload(200, 1 << 20)), 2,
         "C: container: its members add up to 209715200 bytes, more than a container of 1052874 bytes may unpack "
         "to (69214612 bytes) \u2014 refusing"},
        {"1,100 members over one 64 KiB payload", bytes(zotest::imxSharedPayload(1100, 1 << 16)), 2,
         "C: container: its members add up to 72089600 bytes, more than a container of 89734 bytes may unpack to "
         "(67288332 bytes) \u2014 refusing"},
        {"ESC in a name", bytes(imxBytes({{"ok", "1"}, {"a\x1b[2Jb", "2"}})), 2,
         "C: refusing unsafe member name 'a\\x1b[2Jb'"},
        {"line feed in a name", bytes(imxBytes({{"a\n[zo] x", "2"}})), 2, "C: refusing unsafe member name 'a\\x0a[zo] x'"},
        {"BEL in a name", bytes(imxBytes({{"a\x07", "2"}})), 2, "C: refusing unsafe member name 'a\\x07'"},
        {"DEL in a name", bytes(imxBytes({{"a\x7f", "2"}})), 2, "C: refusing unsafe member name 'a\\x7f'"},
        {"a drive prefix", bytes(imxBytes({{"C:x", "2"}})), 2, "C: refusing unsafe member name 'C:x'"},
        {"a FIFO", [](const std::string& c) { zotest::makeFifo(c); }, 1, "C: cannot open it as a regular file"},
        {"a link to /dev/zero", [](const std::string& c) { ASSERT_EQ(::symlink("/dev/zero", c.c_str()), 0); }, 1,
         "C: cannot open it as a regular file"},
        {"a folder", [](const std::string& c) { ASSERT_EQ(::mkdir(c.c_str(), 0777), 0); }, 1,
         "C: a folder, not a container"},
        {"version 3", bytes(imxBytes({{"a", "x"}}, 3)), 2, "C: unsupported IMX container version 3"},
        {"payload past the end", bytes(imxBytes({{"a", "x", {}, 2}})), 2, "C: truncated payload for member a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string container = d / "bad.imx";
        c.make(container);
        std::string want = c.why;
        // Only a leading 'C' is replaced with the real container path.
        if (want[0] == 'C') want.replace(0, 1, container);
        // The body always ends by throwing, so runBounded's message carries "status reason" for
        // comparison. Its time and memory figures are checked below.
        const zotest::BoundedRun r = zotest::runBounded([&] {
            std::string why;
            // Status-1 inputs must also be refused by imxIsContainer; otherwise the thrown text
            // fails the comparison.
            if (c.status == 1 && imxIsContainer(container)) throw std::runtime_error("taken for a container");
            const int st = imxUnwrapAll(container, d / "out", &why);
            throw std::runtime_error(std::to_string(st) + " " + why);
        });
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.message, std::to_string(c.status) + " " + want);
        EXPECT_LT(r.extraKiB, zotest::kHostileMemoryKiB);
        EXPECT_LT(r.seconds, 5.0);
        // Only the hostile input remains: no output folder or partial file was created.
        EXPECT_EQ(sortedList(d.path()), std::vector<std::string>{"bad.imx"});
    }
}
