// zo_inspect: opens an avatar through the engine's own code and reports what
// it found. The README's demo runs it on the generated demo avatar.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "zo/bundle/half.h"
#include "zo/bundle/identity.h"
#include "zo/bundle/imx.h"
#include "zo/bundle/manifest.h"
#include "zo/bundle/pool.h"
#include "zo/tessera/head_config.h"
#include "zo/tessera/head_weights.h"
#include "zo/zo.h"

namespace {

// The teeth members: which the bundle carries, then what the loader reads.
void reportTeeth(const std::string& avatar) {
    // The carriage tells which teeth members the bundle holds. It is closed before the members are
    // opened through the loader, so the two reports are made separately.
    zo_tessera_carriage* c = zo_tessera_carriage_open(avatar.c_str());
    std::printf("teeth members: %s, %s manifest.tessera block, %d of %d present\n",
                zo_tessera_carriage_complete(c) ? "complete" : "incomplete",
                zo_tessera_carriage_declared(c) ? "with a" : "no", 4 - zo_tessera_carriage_missing_count(c),
                zo_tessera_slot_count());
    zo_tessera_carriage_close(c);
    char err[1024];
    // On refusal the handle is null and err holds the loader's message. Nothing else about the
    // teeth can then be read, so the function prints the message and returns.
    zo_tessera_members* m = zo_tessera_members_open(avatar.c_str(), err, sizeof err);
    if (!m) {
        std::printf("teeth members refused: %s\n", err);
        return;
    }
    // As the printf below uses them, stamp elements 4 and 5 are the window size, 2 and 3 its
    // position, and 6 the pad.
    const int32_t* s = zo_tessera_members_stamp(m);
    std::printf("teeth bank: %d donors, band %dx%d (%lld bytes), window %dx%d at (%d,%d) pad %d, track %s %s %s\n",
                zo_tessera_members_n_donors(m), zo_tessera_members_band_w(m), zo_tessera_members_band_h(m),
                static_cast<long long>(zo_tessera_members_band_bytes(m)), s[4], s[5], s[2], s[3], s[6],
                zo_tessera_members_bank_container(m), zo_tessera_members_bank_codec(m),
                zo_tessera_members_bank_pix_fmt(m));
    // A head that fails to load or parse is reported and the function carries on, so the members
    // are still closed below.
    try {
        const uint8_t* pt = zo_tessera_members_head_pt(m);
        const zo::tessera::HeadWeights w = zo::tessera::loadHeadPt(pt, pt + zo_tessera_members_head_pt_len(m));
        const zo::tessera::HeadConfig cfg = zo::tessera::readHeadConfig(zo_tessera_members_head_json(m));
        std::printf("teeth head: %s; kshort %d, cut %d, K %d, hysteresis %d, lookahead %d\n", w.architecture(),
                    cfg.kshort, cfg.cut, cfg.K, cfg.hysteresis, cfg.lookahead);
    } catch (const std::exception& e) {
        std::printf("teeth head refused: %s\n", e.what());
    }
    zo_tessera_members_close(m);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zo_inspect <avatar bundle directory or container>\n");
        return 2;
    }
    try {
        const std::string avatar = argv[1];
        std::printf("avatar: %s%s\n", avatar.c_str(), zo::isImxContainer(avatar) ? " (packed container)" : "");
        const zo::Manifest m = zo::loadManifest(avatar);
        std::printf("bundle directory: %s\n", m.bundleDir.c_str());
        std::printf("agent: %s\n", m.agent.c_str());
        std::printf("identity frames (NT): %d\n", m.nt);
        std::printf("canvas: %dx%d, face crop %d\n", m.w, m.h, m.crop);
        std::printf("paste: amount %g, sigma %g, ksize %d; paste space %dx%d\n", m.amount, m.sigma, m.ksize,
                    m.mSrcW, m.mSrcH);
        std::printf("idle drive frames: %d\n", m.frames);
        std::printf("lip template: %s\n", m.lipTemplateText.empty() ? "none" : "present");

        // Identity loads the frames the manifest describes. The sizes printed from here on are its
        // fields, not the manifest's.
        zo::Identity id(m);
        const double mib = 1.0 / (1024.0 * 1024.0);
        std::printf("identity: %d frames, face crop %dx%d, pooled rows %.1f MiB\n", id.nt, id.crop, id.crop,
                    double(id.pooledHalves.bytes) * mib);
        // Checked in order: a raw prior held in memory comes before one played from video, and
        // with neither the director uses fs_red rows.
        if (id.hasRawPrior())
            std::printf("warp prior: raw P.f16 in memory (%.1f MiB)\n", double(id.rawPrior.bytes) * mib);
        else if (id.priorFromVideo())
            std::printf("warp prior: played from %s through its read-ahead cursor\n", id.priorPath.c_str());
        else
            std::printf("warp prior: none; the director reads fs_red rows\n");
        std::printf("fs_red rows: %s\n", id.hasFsRed() ? "present" : "absent");
        // Needs at least one frame and a prior source, since P(0) is only read then.
        if (id.nt > 0 && (id.hasRawPrior() || id.priorFromVideo())) {
            // Frame 0 of the prior, widened: the mean level of its R, G, B planes.
            const size_t plane = size_t(id.crop) * size_t(id.crop);
            // Three planar channels of crop × crop values each. With a crop of 256 a plane holds
            // 65536 values and the buffer holds 196608 floats.
            std::vector<float> rgb(plane * 3);
            zo::halfToFloatRow(id.P(0), rgb.data(), rgb.size());
            double mean[3] = {0, 0, 0};
            for (int c = 0; c < 3; ++c)
                for (size_t i = 0; i < plane; ++i) mean[c] += rgb[c * plane + i] / double(plane);
            std::printf("frame 0 prior: mean R %.3f, G %.3f, B %.3f\n", mean[0], mean[1], mean[2]);
        }
        if (id.nt > 0) {
            // Six values printed as a 2×3 matrix, row by row.
            const float* M = id.pasteMatrix(0);
            std::printf("frame 0 paste matrix: [%g %g %g; %g %g %g]\n", M[0], M[1], M[2], M[3], M[4], M[5]);
        }
        const zo::DriveArrays drive = zo::loadDriveArrays(m);
        // The empty case is handled first because minmax_element on an empty range returns end
        // iterators that cannot be dereferenced.
        if (drive.si.empty()) {
            std::printf("idle loop: no drive frames\n");
        } else {
            const auto [lo, hi] = std::minmax_element(drive.si.begin(), drive.si.end());
            std::printf("idle loop: %d drive frames over source frames %d..%d\n", drive.frames, *lo, *hi);
        }
        std::printf("engine worker threads: %d\n", zo::pool::coreThreads());
        reportTeeth(avatar);
    } catch (const std::exception& e) {
        // Any exception while loading ends with status 1. A wrong argument count gives 2.
        std::fprintf(stderr, "zo_inspect: %s\n", e.what());
        return 1;
    }
    return 0;
}
