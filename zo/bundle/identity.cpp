/*
 * Loads an avatar's identity members and its idle-loop arrays from a bundle directory into memory.
 * Every read first computes its expected byte count with exactSize, and ExactReader compares the
 * file's size with it before allocating, so a wrong-sized member throws before any buffer exists.
 * The constructor first calls checkWarpPrior, then reads the pooled rows, the raw prior (or
 * records the prior video's path), fs_red and the paste matrices, and finally rescales the
 * matrices. A video prior is decoded later through one cursor, which priorSource opens once under
 * a lock and then hands out without locking.
 */
#include "zo/bundle/identity.h"

#include <cstdio>
#include <initializer_list>
#include <stdexcept>

#include "zo/bundle/cursor.h"
#include "zo/bundle/fs.h"
#include "zo/bundle/members.h"
#include "zo/bundle/select.h"
#include "zo/zo.h"

namespace zo {

namespace {

// Look-ahead and history of the prior cursor.
constexpr int32_t kPriorLookAhead = 2;
constexpr int32_t kPriorHistory = 11;

// The product of the factors in 64 bits: the size a member must have. A
// negative factor or a product past 64 bits names a size no file can have.
uint64_t exactSize(const std::string& path, std::initializer_list<int64_t> factors) {
    // Starting at 1, {100, 131072} gives 13,107,200. A zero factor gives 0, so the member must
    // then be empty.
    uint64_t n = 1;
    for (int64_t f : factors)
        if (f < 0 || __builtin_mul_overflow(n, static_cast<uint64_t>(f), &n))
            throw std::runtime_error("size mismatch " + printableName(path));
    return n;
}

// A member file opened for an exact-size read. The open does not block, the
// opened file must be a regular file, and its size is compared with the size
// the manifest implies before anything is allocated or read.
class ExactReader {
public:
    // The size reported by openMember must already equal the expected count. The file stays open
    // in f_ for readInto.
    ExactReader(const std::string& path, uint64_t bytes) : path_(path), bytes_(bytes) {
        uint64_t size = 0;
        f_ = openMember(path, size);
        if (size != bytes) throw std::runtime_error("size mismatch " + printableName(path));
    }

    // Fills dst with the file's bytes; fewer, or any byte left after them, is a mismatch.
    void readInto(void* dst) {
        uint64_t got = 0;
        while (got < bytes_) {
            // Short reads accumulate. A zero return ends the loop on end of file or error, and the
            // check below tells the two cases apart.
            const size_t n = std::fread(static_cast<char*>(dst) + got, 1, bytes_ - got, f_.get());
            if (n == 0) break;
            got += n;
        }
        // The extra fgetc catches a file that has grown past the expected size since it was
        // opened.
        if (got != bytes_ || std::fgetc(f_.get()) != EOF) throw std::runtime_error("size mismatch " + printableName(path_));
    }

private:
    std::string path_;
    uint64_t bytes_;
    FilePtr f_;
};

template <typename T>
std::vector<T> readExactArray(const std::string& path, uint64_t count) {
    // A count above INT64_MAX becomes negative in this cast, so exactSize throws instead of
    // overflowing.
    ExactReader r(path, exactSize(path, {static_cast<int64_t>(count), static_cast<int64_t>(sizeof(T))}));
    std::vector<T> out(count);
    r.readInto(out.data());
    return out;
}

const char* const kNoStamp =
    "zo::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) \u2014 refusing to paste M without "
    "knowing the space it was authored in";

}  // namespace

HalfBlock readExactHalves(const std::string& path, uint64_t bytes) {
    // Rounds down to whole halves: for 13 bytes the file must hold 12, while block.bytes still
    // records 13.
    ExactReader r(path, bytes / 2 * 2);
    HalfBlock block;
    // The buffer is left uninitialised. readInto either fills every value or throws, in which case
    // the block is discarded.
    block.data = std::make_unique_for_overwrite<uint16_t[]>(bytes / 2);
    r.readInto(block.data.get());
    block.bytes = bytes;
    return block;
}

std::vector<float> readExactFloats(const std::string& path, uint64_t count) {
    return readExactArray<float>(path, count);
}

void checkWarpPrior(const Manifest& m) {
    const std::string& dir = m.bundleDir;
    const std::string text = readWholeFile(dir + "/manifest.json", kMaxTextMemberBytes);

    // The raw prior's member name defaults to P.f16, and the manifest's "P_rgb" key may replace
    // it.
    std::string member = "P.f16";
    driver::manifestNameOverride(text, "P_rgb", member);
    const bool haveP = pathExists(bundleMemberPath(dir, "P.f16"));
    const bool haveFsRed = pathExists(bundleMemberPath(dir, "fs_red.f16"));
    // A raw prior saved under another name would be present on disk, yet the constructor opens
    // only P.f16 and fs_red.f16.
    if (member != "P.f16" && !haveP && !haveFsRed && pathExists(bundleMemberPath(dir, member)))
        throw std::runtime_error(
            "this bundle's manifest names its raw warp prior '" + member +
            "' (P_rgb) but zo::Identity maps the welded name P.f16 and would find nothing \u2014 it maps NOTHING "
            "silently and Identity::P(si) is then an offset from a null pointer. REFUSING rather than rendering "
            "off a prior nothing will read.");
    // Either raw member satisfies the check, and no video is looked for.
    if (haveP || haveFsRed) return;

    std::string hevc;
    driver::manifestNameOverride(text, "P_hevc", hevc);
    if (hevc.empty())
        throw std::runtime_error("this bundle carries neither " + member +
                                 " nor fs_red.f16, and its manifest names no P_hevc member to play one from \u2014 "
                                 "the renderer has no warp prior and zo::Identity would hand it a null pointer. "
                                 "REFUSING to create a session.");
    const std::string path = bundleMemberPath(dir, hevc);
    if (!pathExists(path))
        throw std::runtime_error("this bundle's manifest names P_hevc '" + hevc + "' and the file is not there (" +
                                 path + ") \u2014 the renderer has no warp prior. REFUSING to create a session.");
}

// checkWarpPrior runs before any read, so a bundle without a prior allocates nothing.
Identity::Identity(const Manifest& m) : nt(m.nt), crop(m.crop), manifest(m) {
    checkWarpPrior(m);
    const std::string& dir = m.bundleDir;

    const std::string pooledPath = bundleMemberPath(dir, "pooled64.f16");
    pooledHalves = readExactHalves(pooledPath, exactSize(pooledPath, {nt, int64_t(kPooledHalvesPerFrame) * 2}));

    const std::string rawPath = bundleMemberPath(dir, "P.f16");
    const std::string fsRedPath = bundleMemberPath(dir, "fs_red.f16");
    // The video fallback is tried only when neither P.f16 nor fs_red.f16 opens. fs_red is read
    // whether or not P.f16 is present.
    const bool fsRedOpens = fileOpens(fsRedPath);
    if (fileOpens(rawPath)) {
        // This is crop x crop x 3 planes of 2-byte halves: with crop 256 and nt 1 the member must
        // be 393,216 bytes.
        rawPrior = readExactHalves(rawPath, exactSize(rawPath, {nt, crop, crop, 6}));
    } else if (!fsRedOpens) {
        std::string name = "P_hevc.mov";
        driver::manifestNameOverride(readWholeFile(dir + "/manifest.json", kMaxTextMemberBytes), "P_hevc", name);
        const std::string video = bundleMemberPath(dir, name);
        // If the video does not open, priorPath stays empty and priorFromVideo reports false.
        if (fileOpens(video)) priorPath = video;
    }
    if (fsRedOpens)
        fsRedHalves = readExactHalves(fsRedPath, exactSize(fsRedPath, {nt, int64_t(kFsRedHalvesPerFrame) * 2}));

    const std::string pastePath = bundleMemberPath(dir, "M.f32");
    pasteMatrices = readExactFloats(pastePath, exactSize(pastePath, {nt, kPasteFloatsPerFrame}));
    scalePasteMatrices(m);
}

Identity::~Identity() = default;

void Identity::scalePasteMatrices(const Manifest& m) {
    if (m.mSrcW <= 0 || m.mSrcH <= 0) throw std::runtime_error(kNoStamp);
    // When the paste space already equals the canvas, or there are no frames, the matrices are
    // left untouched.
    if ((m.mSrcW == m.w && m.mSrcH == m.h) || nt <= 0) return;
    const double sx = double(m.w) / double(m.mSrcW);
    const double sy = double(m.h) / double(m.mSrcH);
    // Each 6-float row is scaled as its two lines: m0..m2 by sx and m3..m5 by sy. With w 1024 and
    // mSrcW 512, sx is 2 and an m2 of 10 becomes 20.
    for (size_t f = 0; f + kPasteFloatsPerFrame <= pasteMatrices.size(); f += kPasteFloatsPerFrame) {
        float* r = &pasteMatrices[f];
        for (int k = 0; k < 3; ++k) r[k] = static_cast<float>(double(r[k]) * sx);
        for (int k = 3; k < 6; ++k) r[k] = static_cast<float>(double(r[k]) * sy);
    }
}

const uint16_t* Identity::pooled(int32_t si) const {
    return pooledHalves.get() + size_t(si) * kPooledHalvesPerFrame;
}

const uint16_t* Identity::fsRed(int32_t si) const { return fsRedHalves.get() + size_t(si) * kFsRedHalvesPerFrame; }

const float* Identity::pasteMatrix(int32_t si) const {
    return pasteMatrices.data() + size_t(si) * kPasteFloatsPerFrame;
}

const uint16_t* Identity::P(int32_t si) {
    // The planes of frame si start si x crop x crop x 3 halves in. Otherwise the frame comes from
    // the cursor, and got is not used.
    if (!rawPrior.empty()) return rawPrior.get() + size_t(si) * size_t(crop) * size_t(crop) * 3;
    int32_t got = -1;
    return reinterpret_cast<const uint16_t*>(priorSource().frame(si, got));
}

void Identity::prefetch(int32_t si) {
    if (!rawPrior.empty() || priorPath.empty()) return;
    driver::DriverCursor& c = priorSource();
    const int32_t n = c.nextIndex();
    int32_t got = -1;
    // Without a known next index, or with no frames, si is decoded directly.
    if (nt <= 0 || n < 0) {
        c.frame(si, got);
        return;
    }
    // With nt 100 and n 98: si 5 gives (-93 + 100) % 100 = 7, which is within reach and gets
    // decoded, while si 90 gives 92 and is skipped.
    const int64_t d = ((int64_t(si) - n) % nt + nt) % nt;  // forward distance around the loop
    if (d <= nt / 2) c.frame(si, got);
}

driver::DriverCursor& Identity::priorSource() {
    // The acquire load pairs with the release stores below, so once the pointer is seen, the
    // cursor it names is fully built.
    if (driver::DriverCursor* c = priorOnce.ready.load(std::memory_order_acquire)) return *c;
    std::lock_guard<std::mutex> lock(priorOnce.mutex);
    // If openPriorSource throws, ready stays null and the lock is released, so the next call
    // retries.
    if (!priorCursor) priorCursor = driver::openPriorSource(manifest, kPriorLookAhead, kPriorHistory);
    priorOnce.ready.store(priorCursor.get(), std::memory_order_release);
    return *priorCursor;
}

void Identity::usePriorCursor(std::unique_ptr<driver::DriverCursor> cursor) {
    std::lock_guard<std::mutex> lock(priorOnce.mutex);
    // An existing cursor wins, and the one passed in is destroyed on return.
    if (priorCursor) return;
    priorCursor = std::move(cursor);
    priorOnce.ready.store(priorCursor.get(), std::memory_order_release);
}

DriveArrays loadDriveArrays(const Manifest& m) {
    DriveArrays d;
    d.frames = m.frames;
    const std::string dir = m.bundleDir;
    const std::string xsPath = bundleMemberPath(dir, "drive/xs.f32");
    const std::string xdPath = bundleMemberPath(dir, "drive/xd.f32");
    const std::string siPath = bundleMemberPath(dir, "drive/si.i32");
    d.xs = readExactFloats(xsPath, exactSize(xsPath, {d.frames, kDriveKeypointFloats}));
    d.xd = readExactFloats(xdPath, exactSize(xdPath, {d.frames, kDriveKeypointFloats}));
    d.si = readExactArray<int32_t>(siPath, exactSize(siPath, {d.frames}));
    // Checking each si against nt keeps later pooled, P and pasteMatrix lookups within the loaded
    // rows.
    for (int32_t v : d.si)
        if (v < 0 || v >= m.nt) throw std::runtime_error("drive: si out of range");
    return d;
}

}  // namespace zo
