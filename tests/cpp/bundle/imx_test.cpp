#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/fixture.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/imx.h"
#include "zo/bundle/manifest.h"

using zotest::readFile;
using zotest::ScopedEnv;
using zotest::TempDir;
using zotest::writeFile;

namespace {

struct Entry {
    std::string name;
    std::string data;
    int64_t offset = -1;  // -1: where the payload is stored
    int64_t size = -1;    // -1: data.size()
};

void putLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A container of `entries`, payloads after the table in entry order.
std::string imxBytes(const std::vector<Entry>& entries, uint16_t version = 2) {
    size_t pos = 8;
    for (const Entry& e : entries) pos += 2 + e.name.size() + 16;
    std::string out = std::string("IMX\0", 4), payload;
    putLe(out, version, 2);
    putLe(out, entries.size(), 2);
    for (const Entry& e : entries) {
        putLe(out, e.name.size(), 2);
        out += e.name;
        putLe(out, e.offset < 0 ? pos : static_cast<uint64_t>(e.offset), 8);
        putLe(out, e.size < 0 ? e.data.size() : static_cast<uint64_t>(e.size), 8);
        payload += e.data;
        pos += e.data.size();
    }
    return out + payload;
}

std::set<std::string> listTree(const std::string& dir, const std::string& prefix = "") {
    std::set<std::string> names;
    std::string out;
    zotest::runCommand("cd '" + dir + "' && find . -mindepth 1 | sort", &out);
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        names.insert(prefix + out.substr(start + 2, nl - start - 2));
    return names;
}

std::string errorOf(const std::string& container) {
    try {
        zo::unwrapImx(container);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

void setMtime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST(ImxPaths, BaseNameDirNameMakeDirs) {
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    };
    const Case cases[] = {
        {"", "", "."},          {"/", "", "/"},           {"a", "a", "."},
        {"a/b", "b", "a"},      {"a//b", "b", "a/"},      {"/a", "a", "/"},
        {"a/b///", "b", "a"},   {"c:\\x\\y.imx", "y.imx", "c:\\x"}, {"a\\b/c", "c", "a\\b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zo::baseName(c.path), c.base) << c.path;
        EXPECT_EQ(zo::dirName(c.path), c.dir) << c.path;
    }
    TempDir d;
    EXPECT_TRUE(zo::makeDirs(d / "x/y/z"));
    EXPECT_TRUE(zo::makeDirs(d / "x/y/z"));
    zo::PathStat st;
    EXPECT_TRUE(zo::statPath(d / "x/y/z", st, true) && st.isDirectory);
    writeFile(d / "file", "");
    EXPECT_FALSE(zo::makeDirs(d / "file/sub"));
    EXPECT_TRUE(zo::makeDirs(""));
}

TEST(ImxProbe, IsImxContainer) {
    TempDir d;
    writeFile(d / "good", imxBytes({}));
    std::string wrongCount = imxBytes({});
    wrongCount[6] = 9;  // the count is not looked at
    writeFile(d / "count", wrongCount);
    writeFile(d / "v1", imxBytes({}, 1));
    writeFile(d / "short", std::string("IMX\0\2\0", 6));
    writeFile(d / "magic", "IMY" + imxBytes({}).substr(3));
    EXPECT_TRUE(zo::isImxContainer(d / "good"));
    EXPECT_TRUE(zo::isImxContainer(d / "count"));
    EXPECT_FALSE(zo::isImxContainer(d / "v1"));
    EXPECT_FALSE(zo::isImxContainer(d / "short"));
    EXPECT_FALSE(zo::isImxContainer(d / "magic"));
    EXPECT_FALSE(zo::isImxContainer(d.path()));
    EXPECT_FALSE(zo::isImxContainer(d / "missing"));
    EXPECT_FALSE(zo::isImxContainer(""));
}

TEST(ImxResolve, FirstUnwrapsAndLogsSecondReusesTouchedUnwrapsAgain) {
    TempDir d;
    zotest::runAvatarGen("'" + (d / "src") + "' --frames 4 --pack '" + (d / "ava.imx") + "'");
    const std::string container = d / "ava.imx";
    const std::string dest = d / "ava.zobundle";

    testing::internal::CaptureStderr();
    EXPECT_EQ(zo::resolveBundleDir(container), dest);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zo] unwrapped " + container + " -> " + dest + "\n");
    EXPECT_EQ(listTree(dest), listTree(d / "src"));
    EXPECT_EQ(readFile(dest + "/manifest.json"), readFile(d / "src/manifest.json"));
    zo::PathStat cs;
    ASSERT_TRUE(zo::statPath(container, cs, false));
    EXPECT_EQ(readFile(dest + ".imx_unwrapped"), "imx-unwrapped.v2 ava.imx " + std::to_string(cs.size) + " " +
                                                     std::to_string(cs.mtimeNs) + " " + std::to_string(cs.fileIndex));
    EXPECT_EQ(zo::loadManifest(container).bundleDir, dest);

    // Reuse: silent, nothing rewritten (a stranger's file survives), and a
    // marker with a trailing line end and blanks still matches.
    writeFile(dest + "/stranger", "s");
    writeFile(dest + ".imx_unwrapped", "  " + readFile(dest + ".imx_unwrapped") + " \r\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo::resolveBundleDir(container), dest);
    EXPECT_EQ(zo::resolveBundleDir(d / "ava"), dest);  // "x" finds "x.imx"
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(readFile(dest + "/stranger"), "s");

    // A touched container is unwrapped again from scratch.
    setMtime(container, 1000000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo::resolveBundleDir(container), dest);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zo] unwrapped " + container + " -> " + dest + "\n");
    EXPECT_FALSE(zo::statPath(dest + "/stranger", cs, false));
    std::set<std::string> top;
    for (const std::string& n : listTree(d.path()))
        if (n.find('/') == std::string::npos) top.insert(n);
    EXPECT_EQ(top, (std::set<std::string>{"ava.imx", "ava.zobundle", "ava.zobundle.imx_unwrapped", "src"}));
}

TEST(ImxResolve, DirectoriesBareNamesRootsAndStems) {
    TempDir d;
    const std::string body = imxBytes({{"manifest.json", "{}"}, {"drive/xs.f32", "1234"}});
    // A plain directory is used in place, trailing separator and all.
    ::mkdir((d / "plain").c_str(), 0777);
    EXPECT_EQ(zo::resolveBundleDir(d / "plain/"), d / "plain/");
    EXPECT_EQ(zo::resolveBundleDir(""), "");
    EXPECT_EQ(zo::resolveBundleDir(d / "nothing"), d / "nothing");

    testing::internal::CaptureStderr();
    writeFile(d / "x.bin", body);
    EXPECT_EQ(zo::resolveBundleDir(d / "x.bin"), d / "x.bin.zobundle");
    writeFile(d / "AVATAR.IMX", body);
    EXPECT_EQ(zo::resolveBundleDir(d / "AVATAR.IMX"), d / "AVATAR.IMX.zobundle");
    writeFile(d / "s.zobundle.imx", body);
    EXPECT_EQ(zo::resolveBundleDir(d / "s.zobundle.imx"), d / "s.zobundle");
    EXPECT_EQ(readFile(d / "s.zobundle/drive/xs.f32"), "1234");
    {
        ScopedEnv root("ZO_IMX_UNWRAP_ROOT", (d / "root//").c_str());
        writeFile(d / "bare.imx", body);
        EXPECT_EQ(zo::resolveBundleDir(d / "bare"), d / "root/bare.zobundle");
    }
    testing::internal::GetCapturedStderr();

    // A directory with a marker beside it belongs to its container: a changed
    // container takes over from the stale directory.
    setMtime(d / "s.zobundle.imx", 2000000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo::resolveBundleDir(d / "s.zobundle/"), d / "s.zobundle");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[zo] unwrapped"), std::string::npos);
    // Without the marker the same directory is used in place.
    ASSERT_TRUE(zo::removeFile(d / "s.zobundle.imx_unwrapped"));
    EXPECT_EQ(zo::resolveBundleDir(d / "s.zobundle/"), d / "s.zobundle/");
}

TEST(ImxUnwrap, EmptyDuplicatesAndTheSyntheticManifest) {
    TempDir d;
    testing::internal::CaptureStderr();
    writeFile(d / "empty.imx", imxBytes({}));
    EXPECT_EQ(zo::unwrapImx(d / "empty.imx"), d / "empty.zobundle");
    EXPECT_TRUE(listTree(d / "empty.zobundle").empty());
    EXPECT_EQ(readFile(d / "empty.zobundle.imx_unwrapped").rfind("imx-unwrapped.v2 empty.imx ", 0), 0u);

    const std::string mark = "{\"_imx_synthetic_manifest\": 1}";
    writeFile(d / "syn.imx", imxBytes({{"a", "first"}, {"a", "second"}, {"zero", ""}, {"manifest.json", mark}}));
    const std::string syn = zo::unwrapImx(d / "syn.imx");
    EXPECT_EQ(listTree(syn), (std::set<std::string>{"a", "zero"}));
    EXPECT_EQ(readFile(syn + "/a"), "second");
    EXPECT_EQ(readFile(syn + "/zero"), "");

    writeFile(d / "real.imx", imxBytes({{"manifest.json", "{\"_imx_synthetic\": 1}"}}));
    EXPECT_EQ(readFile(zo::unwrapImx(d / "real.imx") + "/manifest.json"), "{\"_imx_synthetic\": 1}");
    testing::internal::GetCapturedStderr();
}

TEST(ImxUnwrap, CraftedBadContainersAreRefusedLeavingNothing) {
    const std::string good = "good payload";
    struct Case {
        std::string bytes;
        std::string message;  // after "<container>: "
    };
    const std::string v2 = imxBytes({{"a", good}});
    std::string cutTable = imxBytes({{"a", good}, {"b", good}});
    cutTable = cutTable.substr(0, 8 + 2 + 1 + 16);  // the second entry is missing
    std::string nameCut = imxBytes({{"abcdef", good}});
    nameCut = nameCut.substr(0, 8 + 2 + 3);
    std::string offsetsCut = imxBytes({{"abc", good}});
    offsetsCut = offsetsCut.substr(0, 8 + 2 + 3 + 9);
    const Case cases[] = {
        {"IMY" + v2.substr(3), "not an IMX\\0 container"},
        {v2.substr(0, 7), "not an IMX\\0 container"},
        {imxBytes({{"a", good}}, 1), "unsupported IMX container version 1"},
        {imxBytes({{"a", good}}, 3), "unsupported IMX container version 3"},
        {cutTable, "truncated TOC at member 1"},
        {nameCut, "truncated member name at 0"},
        {offsetsCut, "truncated TOC offsets at member abc"},
        {imxBytes({{"ok", good}, {"../x", good}}), "refusing unsafe member name '../x'"},
        {imxBytes({{"ok", good}, {"/x", good}}), "refusing unsafe member name '/x'"},
        {imxBytes({{"ok", good}, {"\\x", good}}), "refusing unsafe member name '\\x'"},
        {imxBytes({{"ok", good}, {"a..b", good}}), "refusing unsafe member name 'a..b'"},
        {imxBytes({{"ok", good}, {"", good}}), "refusing unsafe member name ''"},
        {imxBytes({{"ok", good}, {std::string("a\0b", 3), good}}), "refusing unsafe member name 'a"},
        {imxBytes({{"ok", good}, {"past", good, -1, 100}}), "truncated payload for member past"},
        {imxBytes({{"ok", good}, {"huge", good, 8, int64_t{1} << 40}}), "truncated payload for member huge"},
        {imxBytes({{"ok", good}, {"wrap", good, -1, 0}}).replace(8 + 2 + 2 + 16 + 2 + 4, 8, std::string(8, '\xff')),
         "truncated payload for member wrap"},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        TempDir d;
        const std::string container = d / "bad.imx";
        writeFile(container, c.bytes);
        const std::string want = container + ": " + c.message;
        EXPECT_EQ(errorOf(container), want) << want;
        EXPECT_EQ(listTree(d.path()), std::set<std::string>{"bad.imx"}) << want;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ImxUnwrap, RefusalKeepsAnEarlierUnwrapAndItsMarker) {
    TempDir d;
    const std::string container = d / "ava.imx";
    testing::internal::CaptureStderr();
    writeFile(container, imxBytes({{"m", "one"}}));
    const std::string dest = zo::unwrapImx(container);
    const std::string marker = readFile(dest + ".imx_unwrapped");
    writeFile(container, imxBytes({{"m", "two"}, {"../evil", "x"}}));
    setMtime(container, 3000000);
    EXPECT_EQ(errorOf(container), container + ": refusing unsafe member name '../evil'");
    EXPECT_EQ(readFile(dest + "/m"), "one");
    EXPECT_EQ(readFile(dest + ".imx_unwrapped"), marker);  // stale now: the next call unwraps again
    EXPECT_EQ(listTree(d.path()), (std::set<std::string>{"ava.imx", "ava.zobundle", "ava.zobundle/m",
                                                         "ava.zobundle.imx_unwrapped"}));
    testing::internal::GetCapturedStderr();
}

TEST(ImxUnwrap, NeverFollowsLinksInTheDestination) {
    TempDir d, outside;
    writeFile(outside / "keep", "mine");
    writeFile(outside / "marker", "theirs");
    ASSERT_EQ(::symlink(outside.path().c_str(), (d / "ava.zobundle").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "marker").c_str(), (d / "ava.zobundle.imx_unwrapped").c_str()), 0);
    writeFile(d / "ava.imx", imxBytes({{"keep", "overwritten?"}, {"sub/f", "x"}}));
    testing::internal::CaptureStderr();
    const std::string dest = zo::unwrapImx(d / "ava.imx");
    testing::internal::GetCapturedStderr();
    zo::PathStat st;
    ASSERT_TRUE(zo::statPath(dest, st, false));
    EXPECT_TRUE(st.isDirectory);  // a real directory replaced the link
    EXPECT_EQ(readFile(dest + "/keep"), "overwritten?");
    EXPECT_EQ(readFile(outside / "keep"), "mine");
    EXPECT_EQ(readFile(outside / "marker"), "theirs");
    ASSERT_TRUE(zo::statPath(dest + ".imx_unwrapped", st, false));
    EXPECT_TRUE(st.isRegular);
}

TEST(ImxUnwrap, TwoProcessesAtOnceBothSeeOneWholeBundle) {
    TempDir d;
    // Members large enough for two unwraps to overlap in time.
    std::vector<Entry> entries;
    for (int i = 0; i < 6; ++i) {
        std::string data(3 << 20, static_cast<char>('a' + i));
        data[i * 1000] = 'Z';
        entries.push_back({"part/" + std::to_string(i) + ".bin", data});
    }
    const std::string container = d / "ava.imx";
    writeFile(container, imxBytes(entries));
    const std::string dest = d / "ava.zobundle";

    for (int round = 0; round < 4; ++round) {
        setMtime(container, 4000000 + round);  // every round unwraps again
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        pid_t kids[2];
        for (int k = 0; k < 2; ++k) {
            const std::string log = d / ("log" + std::to_string(k));
            kids[k] = ::fork();
            ASSERT_GE(kids[k], 0);
            if (kids[k] == 0) {
                ::close(go[1]);
                char c;
                if (::read(go[0], &c, 1) != 1) ::_exit(3);
                if (!std::freopen(log.c_str(), "w", stderr)) ::_exit(3);
                int bad = 0;
                try {
                    if (zo::resolveBundleDir(container) != dest) bad = 1;
                    for (const Entry& e : entries)
                        if (readFile(dest + "/" + e.name) != e.data) bad = 2;
                    if (listTree(dest).size() != entries.size() + 1) bad = 4;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "child: %s\n", e.what());
                    bad = 5;
                }
                std::fflush(stderr);
                ::_exit(bad);
            }
        }
        ::close(go[0]);
        ASSERT_EQ(::write(go[1], "gg", 2), 2);
        ::close(go[1]);
        for (pid_t kid : kids) {
            int status = 0;
            ASSERT_EQ(::waitpid(kid, &status, 0), kid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
        }
        // Exactly one of the two unwrapped; the other reused its result.
        const std::string logs = readFile(d / "log0") + readFile(d / "log1");
        EXPECT_EQ(logs, "[zo] unwrapped " + container + " -> " + dest + "\n") << "round " << round;
    }
}

TEST(ImxUnwrap, FailedExtractionLeavesNoStaging) {
    TempDir d;
    // "a" is a file, so "a/b" cannot get its directory.
    writeFile(d / "ava.imx", imxBytes({{"a", "file"}, {"a/b", "x"}}));
    EXPECT_EQ(errorOf(d / "ava.imx"), "cannot create " + (d / "ava.zobundle.unwrap-tmp/a"));
    EXPECT_EQ(listTree(d.path()), std::set<std::string>{"ava.imx"});
}
