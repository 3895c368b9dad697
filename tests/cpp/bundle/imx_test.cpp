/*
 * Exercises the IMX container code: the path helpers, the header probe, and resolveBundleDir's
 * choice between using a directory, unwrapping and reusing. It also covers unwrapImx's refusals
 * and the unpack limit. Containers come from imxBytes and are sometimes patched in place through
 * their table layout: an 8-byte header, then per member two bytes beginning with the name length,
 * the name, and eight bytes of offset followed by eight of size. An unwrap lands beside the
 * container, or under ZO_IMX_UNWRAP_ROOT, as "<stem>-<16 hex digits>.zobundle" with a
 * ".imx_unwrapped" marker next to it. Results are judged through listTree, the marker text,
 * captured stderr lines and caught runtime_error texts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <stdexcept>
#include <vector>

#include "common/fixture.h"
#include "common/imx_build.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/imx.h"
#include "zo/bundle/manifest.h"
#include "zo/bundle/members.h"

using zotest::readFile;
using zotest::ScopedEnv;
using zotest::TempDir;
using zotest::writeFile;
using zotest::imxBytes;
using zotest::ImxEntry;
using zotest::putLe;

namespace {


// Runs find inside dir and keeps each line after its leading "./", so names are relative to dir.
// The prefix is prepended to each name, and the set gives a sorted, duplicate-free listing that
// tests compare whole.
std::set<std::string> listTree(const std::string& dir, const std::string& prefix = "") {
    std::set<std::string> names;
    std::string out;
    zotest::runCommand("cd '" + dir + "' && find . -mindepth 1 | sort", &out);
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        names.insert(prefix + out.substr(start + 2, nl - start - 2));
    return names;
}

// Returns the runtime_error text of a refused unwrap, or empty when unwrapImx succeeds. Other
// exception types are not caught here.
std::string errorOf(const std::string& container) {
    try {
        zo::unwrapImx(container);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Sets both access and modification time to whole seconds. A different mtime makes the container
// differ from what its marker recorded.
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
    // Both '/' and '\\' separate components. Trailing separators are dropped before the base is
    // taken, and a root stays "/". A path without a separator has dir ".", and "a//b" keeps one
    // separator in its dir.
    const Case cases[] = {
        {"", "", "."},          {"/", "", "/"},           {"a", "a", "."},
        {"a/b", "b", "a"},      {"a//b", "b", "a/"},      {"/a", "a", "/"},
        {"a/b///", "b", "a"},   {"c:\\x\\y.imx", "y.imx", "c:\\x"}, {"a\\b/c", "c", "a\\b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zo::baseName(c.path), c.base) << c.path;
        EXPECT_EQ(zo::dirName(c.path), c.dir) << c.path;
    }
    // makeDirs creates every missing level and succeeds again when all exist. It fails when a
    // component is a file, and treats the empty path as already done.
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
    // Only the magic and version are checked. A changed count still passes, while version 1, a
    // six-byte file or a wrong magic fail.
    EXPECT_TRUE(zo::isImxContainer(d / "good"));
    EXPECT_TRUE(zo::isImxContainer(d / "count"));
    EXPECT_FALSE(zo::isImxContainer(d / "v1"));
    EXPECT_FALSE(zo::isImxContainer(d / "short"));
    EXPECT_FALSE(zo::isImxContainer(d / "magic"));
    // A directory, a missing file and the empty path are all answered false, not thrown.
    EXPECT_FALSE(zo::isImxContainer(d.path()));
    EXPECT_FALSE(zo::isImxContainer(d / "missing"));
    EXPECT_FALSE(zo::isImxContainer(""));
}

TEST(ImxResolve, FirstUnwrapsAndLogsSecondReusesTouchedUnwrapsAgain) {
    TempDir d;
    zotest::runAvatarGen("'" + (d / "src") + "' --frames 4 --pack '" + (d / "ava.imx") + "'");
    const std::string container = d / "ava.imx";
    // unwrapDestination only computes the place; resolveBundleDir then unwraps there and logs
    // exactly one line.
    const std::string dest = zo::unwrapDestination(container);
    EXPECT_EQ(zo::dirName(dest), d.path());
    EXPECT_TRUE(zo::baseName(dest).starts_with("ava-") && dest.ends_with(".zobundle")) << dest;

    testing::internal::CaptureStderr();
    EXPECT_EQ(zo::resolveBundleDir(container), dest);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zo] unwrapped " + container + " -> " + dest + "\n");
    EXPECT_EQ(listTree(dest), listTree(d / "src"));
    EXPECT_EQ(readFile(dest + "/manifest.json"), readFile(d / "src/manifest.json"));
    zo::PathStat cs;
    ASSERT_TRUE(zo::statPath(container, cs, false));
    // The marker records the format tag, the container's base name, and its size, nanosecond mtime
    // and file index, so a change to any of these makes it stale.
    EXPECT_EQ(readFile(dest + ".imx_unwrapped"), "imx-unwrapped.v2 ava.imx " + std::to_string(cs.size) + " " +
                                                     std::to_string(cs.mtimeNs) + " " + std::to_string(cs.fileIndex));
    // loadManifest resolves the container the same way, so its bundleDir is the unwrapped
    // directory.
    EXPECT_EQ(zo::loadManifest(container).bundleDir, dest);

    // Reuse: silent, nothing rewritten (a stranger's file survives), and a
    // marker with a trailing line end and blanks still matches.
    writeFile(dest + "/stranger", "s");
    // Blanks before and after and a CRLF ending are trimmed before the marker is compared.
    writeFile(dest + ".imx_unwrapped", "  " + readFile(dest + ".imx_unwrapped") + " \r\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo::resolveBundleDir(container), dest);
    EXPECT_EQ(zo::resolveBundleDir(d / "ava"), dest);  // "x" finds "x.imx"
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The stranger file survives, so the reuse rewrote nothing.
    EXPECT_EQ(readFile(dest + "/stranger"), "s");

    // A touched container is unwrapped again from scratch.
    setMtime(container, 1000000);
    // After the mtime change the marker no longer matches, so the directory is rebuilt from
    // scratch and the stranger file is gone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo::resolveBundleDir(container), dest);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zo] unwrapped " + container + " -> " + dest + "\n");
    EXPECT_FALSE(zo::statPath(dest + "/stranger", cs, false));
    // Only top-level names are kept. Exactly four must remain, so no staging directory or
    // temporary marker is left beside the result.
    std::set<std::string> top;
    for (const std::string& n : listTree(d.path()))
        if (n.find('/') == std::string::npos) top.insert(n);
    const std::string base = zo::baseName(dest);
    EXPECT_EQ(top, (std::set<std::string>{"ava.imx", base, base + ".imx_unwrapped", "src"}));
}

TEST(ImxResolve, DirectoriesBareNamesRootsAndStems) {
    TempDir d;
    const std::string body = imxBytes({{"manifest.json", "{}"}, {"drive/xs.f32", "1234"}});
    // A plain directory is used in place, trailing separator and all.
    ::mkdir((d / "plain").c_str(), 0777);
    // A directory is returned exactly as given. The empty path and a path naming nothing also come
    // back unchanged rather than as errors.
    EXPECT_EQ(zo::resolveBundleDir(d / "plain/"), d / "plain/");
    EXPECT_EQ(zo::resolveBundleDir(""), "");
    EXPECT_EQ(zo::resolveBundleDir(d / "nothing"), d / "nothing");

    testing::internal::CaptureStderr();
    writeFile(d / "x.bin", body);
    // The destination is <stem>-<16 hex digits>.zobundle beside the container.
    auto named = [&](const std::string& container, const std::string& stem) {
        // The destination is the one unwrapDestination predicts, in the container's own directory.
        const std::string dest = zo::resolveBundleDir(container);
        EXPECT_EQ(dest, zo::unwrapDestination(container));
        EXPECT_EQ(zo::dirName(dest), zo::dirName(container));
        const std::string base = zo::baseName(dest);
        // The base name is the stem, a dash, 16 hex digits and the 9 characters of ".zobundle".
        // For stem "x.bin" that is 5 + 1 + 16 + 9 = 31.
        EXPECT_EQ(base.size(), stem.size() + 1 + 16 + 9) << base;
        EXPECT_EQ(base.substr(0, stem.size() + 1), stem + "-") << base;
        EXPECT_TRUE(base.ends_with(".zobundle")) << base;
        return dest;
    };
    writeFile(d / "x.bin", body);
    // Neither ".bin" nor upper-case ".IMX" is stripped from the stem.
    named(d / "x.bin", "x.bin");
    writeFile(d / "AVATAR.IMX", body);
    named(d / "AVATAR.IMX", "AVATAR.IMX");
    writeFile(d / "s.zobundle.imx", body);
    // Lower-case ".imx" and then ".zobundle" are both stripped, leaving "s".
    const std::string s = named(d / "s.zobundle.imx", "s");
    EXPECT_EQ(readFile(s + "/drive/xs.f32"), "1234");
    {
        // With the root set, even with a doubled trailing slash, the unwrap goes into that root in
        // normalised form. The root directory is not made beforehand.
        ScopedEnv root("ZO_IMX_UNWRAP_ROOT", (d / "root//").c_str());
        writeFile(d / "bare.imx", body);
        const std::string dest = zo::resolveBundleDir(d / "bare");
        EXPECT_EQ(zo::dirName(dest), d / "root");
        EXPECT_TRUE(zo::baseName(dest).starts_with("bare-")) << dest;
    }
    testing::internal::GetCapturedStderr();

    // An unwrapped directory named directly is used in place.
    EXPECT_EQ(zo::resolveBundleDir(s + "/"), s + "/");
}

TEST(ImxUnwrap, EmptyDuplicatesAndTheSyntheticManifest) {
    TempDir d;
    testing::internal::CaptureStderr();
    writeFile(d / "empty.imx", imxBytes({}));
    // An empty container still gets an empty directory and a marker.
    const std::string empty = zo::unwrapImx(d / "empty.imx");
    EXPECT_TRUE(listTree(empty).empty());
    EXPECT_EQ(readFile(empty + ".imx_unwrapped").rfind("imx-unwrapped.v2 empty.imx ", 0), 0u);

    // A manifest.json holding exactly this mark is not written out, so the listing lacks it.
    const std::string mark = "{\"_imx_synthetic_manifest\": 1}";
    writeFile(d / "syn.imx", imxBytes({{"a", "first"}, {"a", "second"}, {"zero", ""}, {"manifest.json", mark}}));
    const std::string syn = zo::unwrapImx(d / "syn.imx");
    // Duplicate names end with the last payload, and a zero-length member becomes an empty file.
    EXPECT_EQ(listTree(syn), (std::set<std::string>{"a", "zero"}));
    EXPECT_EQ(readFile(syn + "/a"), "second");
    EXPECT_EQ(readFile(syn + "/zero"), "");

    // A manifest with a different key is an ordinary member and is written verbatim.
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
    // The header is 8 bytes, the name length 2, the name 1, and offset plus size 16. The table
    // ends after the first entry, so member index 1 is reported.
    cutTable = cutTable.substr(0, 8 + 2 + 1 + 16);  // the second entry is missing
    std::string nameCut = imxBytes({{"abcdef", good}});
    // Only 3 of the 6 name bytes remain, so the member is reported by its index, 0.
    nameCut = nameCut.substr(0, 8 + 2 + 3);
    std::string offsetsCut = imxBytes({{"abc", good}});
    // The name is whole, but only 9 of its 16 offset bytes remain, so the message names the
    // member.
    offsetsCut = offsetsCut.substr(0, 8 + 2 + 3 + 9);
    // Names in messages have control and DEL bytes escaped as \x and two hex digits, so a name
    // cannot forge a log line. Names with ".." anywhere, a leading '/' or '\\', or no characters
    // at all are refused.
    const Case cases[] = {
        {"IMY" + v2.substr(3), "not an IMX\\0 container"},
        {v2.substr(0, 7), "not an IMX\\0 container"},
        {imxBytes({{"a", good}}, 1), "unsupported IMX container version 1"},
        {imxBytes({{"a", good}}, 3), "unsupported IMX container version 3"},
        {cutTable, "truncated TOC at member 1"},
        {nameCut, "truncated member name at 0"},
        {offsetsCut, "truncated TOC offsets at member abc"},
        {imxBytes({{"a\nb", good}}).substr(0, 8 + 2 + 3 + 9), "truncated TOC offsets at member a\\x0ab"},
        {imxBytes({{"ok", good}, {"../x", good}}), "refusing unsafe member name '../x'"},
        {imxBytes({{"ok", good}, {"/x", good}}), "refusing unsafe member name '/x'"},
        {imxBytes({{"ok", good}, {"\\x", good}}), "refusing unsafe member name '\\x'"},
        {imxBytes({{"ok", good}, {"a..b", good}}), "refusing unsafe member name 'a..b'"},
        {imxBytes({{"ok", good}, {"", good}}), "refusing unsafe member name ''"},
        {imxBytes({{"ok", good}, {std::string("a\0b", 3), good}}), "refusing unsafe member name 'a\\x00b'"},
        {imxBytes({{"ok", good}, {"a\n[zo] forged", good}}), "refusing unsafe member name 'a\\x0a[zo] forged'"},
        {imxBytes({{"ok", good}, {"del\x7f", good}}), "refusing unsafe member name 'del\\x7f'"},
        {imxBytes({{"ok", good}, {"tab\there", good}}), "refusing unsafe member name 'tab\\x09here'"},
        {imxBytes({{"ok", good}, {"past", good, {}, 100}}), "truncated payload for member past"},
        {imxBytes({{"ok", good}, {"huge", good, 8, uint64_t{1} << 40}}), "truncated payload for member huge"},
        {imxBytes({{"ok", good}, {"wrap", good, {}, 0}}).replace(8 + 2 + 2 + 16 + 2 + 4, 8, std::string(8, '\xff')),
         "truncated payload for member wrap"},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        // Each case gets its own TempDir, so the listing check proves the refusal left no
        // directory, marker or staging behind.
        TempDir d;
        const std::string container = d / "bad.imx";
        writeFile(container, c.bytes);
        const std::string want = container + ": " + c.message;
        // The expected text is the container path, a colon and the case's message.
        EXPECT_EQ(errorOf(container), want) << want;
        EXPECT_EQ(listTree(d.path()), std::set<std::string>{"bad.imx"}) << want;
    }
    // The payload cases are all reported as truncated: a size of 100 or 2^40 running past the end,
    // and an offset overwritten with all ones. That offset sits after the 8-byte header, the
    // 20-byte "ok" entry, and the 6 length and name bytes of "wrap". Stderr stays empty, so no
    // refusal logs anything.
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
    // The new container gets a new mtime, so the earlier marker is stale and an unwrap is
    // attempted and refused.
    setMtime(container, 3000000);
    EXPECT_EQ(errorOf(container), container + ": refusing unsafe member name '../evil'");
    // The refusal touches neither the earlier directory's content nor its marker, and adds no
    // other entry.
    EXPECT_EQ(readFile(dest + "/m"), "one");
    EXPECT_EQ(readFile(dest + ".imx_unwrapped"), marker);  // stale now: the next call unwraps again
    const std::string base = zo::baseName(dest);
    EXPECT_EQ(listTree(d.path()), (std::set<std::string>{"ava.imx", base, base + "/m", base + ".imx_unwrapped"}));
    testing::internal::GetCapturedStderr();
}

TEST(ImxUnwrap, NeverFollowsLinksInTheDestination) {
    TempDir d, outside;
    writeFile(outside / "keep", "mine");
    writeFile(outside / "marker", "theirs");
    // Links are planted at the destination and at its marker's place before any unwrap, both
    // pointing outside.
    const std::string place = zo::unwrapDestination(d / "ava.imx");
    ASSERT_EQ(::symlink(outside.path().c_str(), place.c_str()), 0);
    ASSERT_EQ(::symlink((outside / "marker").c_str(), (place + ".imx_unwrapped").c_str()), 0);
    writeFile(d / "ava.imx", imxBytes({{"keep", "overwritten?"}, {"sub/f", "x"}}));
    testing::internal::CaptureStderr();
    const std::string dest = zo::unwrapImx(d / "ava.imx");
    testing::internal::GetCapturedStderr();
    zo::PathStat st;
    ASSERT_TRUE(zo::statPath(dest, st, false));
    // Checked without following: the link was replaced by a real directory and the marker is a
    // regular file, while the files outside keep their contents.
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
    std::vector<ImxEntry> entries;
    for (int i = 0; i < 6; ++i) {
        // Six 3 MiB members each carry one 'Z' at a different place, so a member taken from the
        // wrong file or half written reads differently.
        std::string data(3 << 20, static_cast<char>('a' + i));
        data[i * 1000] = 'Z';
        entries.push_back({"part/" + std::to_string(i) + ".bin", data});
    }
    const std::string container = d / "ava.imx";
    writeFile(container, imxBytes(entries));
    const std::string dest = zo::unwrapDestination(container);

    for (int round = 0; round < 4; ++round) {
        setMtime(container, 4000000 + round);  // every round unwraps again
        int go[2];
        // The pipe is a start signal. Both children block on read until the parent writes two
        // bytes, one for each child.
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
                // Each child sends stderr to its own log, so the parent can count unwrap lines
                // afterwards.
                if (!std::freopen(log.c_str(), "w", stderr)) ::_exit(3);
                // The exit code says what failed: 1 a wrong directory, 2 wrong member bytes, 4 a
                // wrong entry count, 5 an exception, 3 a setup failure.
                int bad = 0;
                try {
                    if (zo::resolveBundleDir(container) != dest) bad = 1;
                    for (const ImxEntry& e : entries)
                        if (readFile(dest + "/" + e.name) != e.data) bad = 2;
                    // One more than the member count, because listTree also lists the "part"
                    // directory.
                    if (listTree(dest).size() != entries.size() + 1) bad = 4;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "child: %s\n", e.what());
                    bad = 5;
                }
                // Flushed by hand, because _exit skips the stdio flush and the child's test
                // teardown.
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
    // The message names the member's place in the destination, not the staging folder.
    EXPECT_EQ(errorOf(d / "ava.imx"), "cannot create " + zo::unwrapDestination(d / "ava.imx") + "/a");
    // The failed member leaves neither the destination, its marker nor a staging directory.
    EXPECT_EQ(listTree(d.path()), std::set<std::string>{"ava.imx"});
}

// Containers crafted to block, to spend memory or disk, or to name what they
// should not: each refused with its text, quickly, in little memory, and
// with nothing left behind.
TEST(ImxUnwrap, HostileContainersAreRefusedCheaply) {
    struct Case {
        std::string what;
        std::function<void(const std::string& container)> make;
        std::string message;  // "C" stands for the container path; "..." for a varying middle
    };
    // Wraps fixed content into a maker that writes it at the container path.
    auto bytes = [](const std::string& b) { return [b](const std::string& c) { writeFile(c, b); }; };
    // 100 entries that all share one sparse 1 TiB payload: 100 TiB of output.
    auto sharedHuge = [](const std::string& c) {
        // Names m0 to m99 make a table of 8 + 10×20 + 90×21 = 2098 bytes, and the payload is the
        // rest of a 1 TiB file.
        std::vector<ImxEntry> entries;
        for (int i = 0; i < 100; ++i) entries.push_back({"m" + std::to_string(i), "", 8, 0});
        std::string head = imxBytes(entries);
        const uint64_t payload = (uint64_t{1} << 40) - head.size();
        // Every entry: offset just after the table, size to the end of the file.
        size_t pos = 8;
        // Reads each name length to find where that entry's 16 bytes of offset and size start,
        // then steps to the next entry.
        for (int i = 0; i < 100; ++i) {
            const size_t nameLen = static_cast<unsigned char>(head[pos]);
            std::string le;
            putLe(le, head.size(), 8);
            putLe(le, payload, 8);
            head.replace(pos + 2 + nameLen, 16, le);
            pos += 2 + nameLen + 16;
        }
        writeFile(c, head);
        // truncate extends the file sparsely to 1 TiB, so the payload takes no disk.
        ASSERT_EQ(::truncate(c.c_str(), off_t(1) << 40), 0);
    };
    // The first sum is 100 × (2^40 − 2098) = 109951162567800 against 2 × 2^40 + 64 MiB =
    // 2199090364416. The second is 200 × 1 MiB = 209715200 against 2 × 1052874 + 67108864 =
    // 69214612. A FIFO, a device link and a folder are refused at open. In the last case the first
    // member makes pooled64.f16 a directory, so the second member cannot be written.
    const Case cases[] = {
        {"members sharing a huge payload", sharedHuge,
         "C: container: its members add up to 109951162567800 bytes, more than a container of 1099511627776 bytes "
         "may unpack to (2199090364416 bytes) \u2014 refusing"},
        {"200 members over one 1 MiB payload", bytes(zotest::imxSharedPayload(200, 1 << 20)),
         "C: container: its members add up to 209715200 bytes, more than a container of 1052874 bytes may unpack "
         "to (69214612 bytes) \u2014 refusing"},
        {"1,100 members over one 64 KiB payload", bytes(zotest::imxSharedPayload(1100, 1 << 16)),
         "C: container: its members add up to 72089600 bytes, more than a container of 89734 bytes may unpack to "
         "(67288332 bytes) \u2014 refusing"},
        {"a FIFO", [](const std::string& c) { zotest::makeFifo(c); }, "cannot open container C"},
        {"a link to /dev/zero", [](const std::string& c) { ASSERT_EQ(::symlink("/dev/zero", c.c_str()), 0); },
         "cannot open container C"},
        {"a folder", [](const std::string& c) { ASSERT_EQ(::mkdir(c.c_str(), 0777), 0); }, "cannot open container C"},
        {"a name forging a log line", bytes(imxBytes({{"ok", "x"}, {"a\r\n[zo] unwrapped", "x"}})),
         "C: refusing unsafe member name 'a\\x0d\\x0a[zo] unwrapped'"},
        {"a folder where a member goes", bytes(imxBytes({{"pooled64.f16/x", "x"}, {"pooled64.f16", "y"}})),
         "cannot write DEST/pooled64.f16"},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        TempDir d;
        const std::string container = d / "bad.imx";
        c.make(container);
        std::string want = c.message;
        // Placeholders are filled in: every DEST becomes the destination, and a leading C or a
        // final " C" becomes the container path.
        for (size_t at; (at = want.find("DEST")) != std::string::npos;) want.replace(at, 4, zo::unwrapDestination(container));
        if (want[0] == 'C') want.replace(0, 1, container);
        if (const size_t at = want.find(" C"); at != std::string::npos && at + 2 == want.size())
            want.replace(at + 1, 1, container);
        // runBounded reports whether the call finished, its message, the extra memory in KiB and
        // the seconds spent, and each must stay under its bound.
        const zotest::BoundedRun r = zotest::runBounded([&] { zo::unwrapImx(container); });
        EXPECT_TRUE(r.finished) << c.what;
        // A "..." in the expected text matches a varying middle by comparing only the prefix and
        // the suffix.
        const size_t dots = want.find("...");
        if (dots == std::string::npos) {
            EXPECT_EQ(r.message, want) << c.what;
        } else {
            EXPECT_EQ(r.message.substr(0, dots), want.substr(0, dots)) << c.what;
            EXPECT_TRUE(r.message.ends_with(want.substr(dots + 3))) << c.what << ": " << r.message;
        }
        EXPECT_LT(r.extraKiB, zotest::kHostileMemoryKiB) << c.what;
        EXPECT_LT(r.seconds, 5.0) << c.what;
        // Nothing may be left beside the container.
        EXPECT_EQ(listTree(d.path()), std::set<std::string>{"bad.imx"}) << c.what;
    }
    testing::internal::GetCapturedStderr();
}

// The bound every unwrapper applies: members may add up to twice the
// container's size plus 64 MiB, and not one byte more.
TEST(ImxUnwrap, UnpackLimitIsTwiceTheContainerPlus64MiB) {
    const uint64_t allowance = uint64_t{64} << 20;
    EXPECT_EQ(zo::imxUnpackLimit(0), allowance);
    EXPECT_EQ(zo::imxUnpackLimit(1000), 2000 + allowance);
    // 2 × (UINT64_MAX/2) + 64 MiB passes 64 bits, so the limit saturates at UINT64_MAX instead of
    // wrapping.
    EXPECT_EQ(zo::imxUnpackLimit(UINT64_MAX / 2), UINT64_MAX);  // saturates
    struct Case {
        std::vector<uint64_t> sizes;
        uint64_t container;
        std::string refusal;
    };
    // A total equal to the limit passes and one byte more is refused. The limit is 64 MiB for an
    // empty container and 2000 + 64 MiB for a 1000-byte one.
    const Case cases[] = {
        {{}, 0, ""},
        {{allowance}, 0, ""},
        {{allowance - 10, 10}, 0, ""},
        {{allowance, 1}, 0,
         "container: its members add up to 67108865 bytes, more than a container of 0 bytes may unpack to "
         "(67108864 bytes) \u2014 refusing"},
        {{allowance + 2000}, 1000, ""},
        {{allowance + 2001}, 1000,
         "container: its members add up to 67110865 bytes, more than a container of 1000 bytes may unpack to "
         "(67110864 bytes) \u2014 refusing"},
        // A sum past 64 bits is counted, not wrapped.
        {{UINT64_MAX, UINT64_MAX, 2}, 100,
         "container: its members add up to 36893488147419103232 bytes, more than a container of 100 bytes may "
         "unpack to (67109064 bytes) \u2014 refusing"},
    };
    // In the last case, 2 × (2^64 − 1) + 2 = 2^65 = 36893488147419103232 is printed exactly,
    // against 100 × 2 + 64 MiB = 67109064.
    for (const Case& c : cases) {
        std::vector<zo::ImxMember> toc;
        // Only the sizes matter to these cases; every entry has name "m" and offset 0.
        for (const uint64_t s : c.sizes) toc.push_back({"m", 0, s});
        EXPECT_EQ(zo::imxUnpackRefusal(toc, c.container), c.refusal);
    }
}

TEST(ImxUnwrap, StagingNamesCannotMeetMemberNamesAndPayloadsMayOverlap) {
    TempDir d;
    testing::internal::CaptureStderr();
    // ".part" names come both before and after their stem, so whatever staging names the unwrap
    // uses, no member is overwritten.
    writeFile(d / "parts.imx", imxBytes({{"x.part", "staged?"}, {"x", "real"}, {"y", "y1"}, {"y.part", "y2"}}));
    const std::string parts = zo::unwrapImx(d / "parts.imx");
    EXPECT_EQ(listTree(parts), (std::set<std::string>{"x", "x.part", "y", "y.part"}));
    EXPECT_EQ(readFile(parts + "/x.part"), "staged?");
    EXPECT_EQ(readFile(parts + "/x"), "real");
    EXPECT_EQ(readFile(parts + "/y.part"), "y2");

    // 200 entries over one payload: legal, each member gets the shared bytes.
    std::vector<ImxEntry> entries{{"m0", std::string(1000, 'p')}};
    // The other 199 entries have size 1000; their offsets are patched below to reach m0's payload.
    for (int i = 1; i < 200; ++i) entries.push_back({"m" + std::to_string(i), "", 8, 1000});
    std::string body = imxBytes(entries);
    size_t pos = 8;
    for (int i = 0; i < 200; ++i) {
        const size_t nameLen = static_cast<unsigned char>(body[pos]);
        std::string le;
        // The payload is the last 1000 bytes of the body, so each entry's offset becomes
        // body.size() − 1000. Only the 8 offset bytes are replaced, and the size stays 1000.
        putLe(le, body.size() - 1000, 8);
        body.replace(pos + 2 + nameLen, 8, le);
        pos += 2 + nameLen + 16;
    }
    writeFile(d / "shared.imx", body);
    // 200 × 1000 bytes is well under the limit, so the shared payload is accepted.
    const std::string shared = zo::unwrapImx(d / "shared.imx");
    EXPECT_EQ(listTree(shared).size(), 200u);
    EXPECT_EQ(readFile(shared + "/m199"), std::string(1000, 'p'));
    testing::internal::GetCapturedStderr();
}

TEST(ImxUnwrap, TwoContainersWithOneStemNeverShareADestination) {
    TempDir d;
    // Both destinations go under one root, so only the hex part of the name keeps the two "av"
    // stems apart.
    ScopedEnv root("ZO_IMX_UNWRAP_ROOT", (d / "root").c_str());
    ASSERT_EQ(::mkdir((d / "A").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((d / "B").c_str(), 0777), 0);
    const std::string a = d / "A/av.imx", b = d / "B/av.imx";
    const std::string payloadA(200000, 'a'), payloadB(300000, 'b');
    writeFile(a, imxBytes({{"M.f32", payloadA}}));
    writeFile(b, imxBytes({{"M.f32", payloadB}}));
    EXPECT_NE(zo::unwrapDestination(a), zo::unwrapDestination(b));

    testing::internal::CaptureStderr();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Eight threads each resolve fifteen times, alternating between the containers. A wrong
    // payload or any exception counts as a failure.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const bool useA = (t + i) % 2 == 0;
                try {
                    const std::string dir = zo::resolveBundleDir(useA ? a : b);
                    if (zo::readWholeFile(dir + "/M.f32") != (useA ? payloadA : payloadB)) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (std::thread& t : threads) t.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures.load(), 0);
    // Each unwrapped once: neither replaced the other's files.
    size_t lines = 0;
    for (char c : log) lines += c == '\n';
    // Exactly two unwrap lines means each container was unwrapped once and later calls reused the
    // result.
    EXPECT_EQ(lines, 2u) << log;
}

TEST(ImxResolve, FreshnessFollowsALinksTargetAndTheMarkerIsNeverALink) {
    TempDir d;
    testing::internal::CaptureStderr();
    writeFile(d / "v1.imx", imxBytes({{"m", "one"}}));
    // The container is reached only through a link.
    ASSERT_EQ(::symlink((d / "v1.imx").c_str(), (d / "ava.imx").c_str()), 0);
    const std::string dest = zo::resolveBundleDir(d / "ava.imx");
    EXPECT_EQ(readFile(dest + "/m"), "one");

    // The target is replaced by another file under the same name: the link
    // itself is unchanged, the container it reaches is not.
    writeFile(d / "next.imx", imxBytes({{"m", "two!"}}));
    // The link is unchanged but the file it reaches is new, with another size. The marker no
    // longer matches, so the resolve unwraps again.
    ASSERT_EQ(::rename((d / "next.imx").c_str(), (d / "v1.imx").c_str()), 0);
    EXPECT_EQ(zo::resolveBundleDir(d / "ava.imx"), dest);
    EXPECT_EQ(readFile(dest + "/m"), "two!");
    testing::internal::GetCapturedStderr();

    // A marker that is a link to a file holding the right line is no marker.
    const std::string marker = dest + ".imx_unwrapped";
    // The copied text would match, but a marker path that is a link is ignored. The resolve
    // unwraps again and leaves a regular file there.
    writeFile(d / "copied-marker", readFile(marker));
    ASSERT_TRUE(zo::removeFile(marker));
    ASSERT_EQ(::symlink((d / "copied-marker").c_str(), marker.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo::resolveBundleDir(d / "ava.imx"), dest);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[zo] unwrapped"), std::string::npos);
    zo::PathStat st;
    ASSERT_TRUE(zo::statPath(marker, st, false));
    EXPECT_TRUE(st.isRegular);
}
