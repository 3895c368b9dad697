/*
 * Builds a teeth set from the caller's arrays and the session's facts, checking each input before
 * anything is copied. It requires every member pointer, at least one donor, a valid geometry stamp
 * whose canvas equals the render crop, and target keypoints of exactly NT x 63 floats. It then
 * copies the bank, reads the head config and weights, and identifies the bank frame from the
 * manifest, which also yields the geometry name. Each constructed set takes a new serial from a
 * process-wide counter, so the route can tell a replacement set from the one it last adopted. Any
 * failure throws, and no set is returned.
 */
#include "zo/utt/teeth_set.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zo::utt {

namespace {

// Only distinct values matter here, so the fetch_add in the constructor uses relaxed ordering.
std::atomic<uint64_t> nextSerial{1};

}  // namespace

TeethSet::TeethSet(const tessera::BankArrays& bank, const tessera::HeadWeights& head,
                   const tessera::HeadConfig& config, const tessera::UnifiedPi& pi, const std::string& lipTemplateText,
                   std::string geometryName)
    : borrow(bank, head, config, pi, lipTemplateText),
      geometry(std::move(geometryName)),
      serial(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

std::shared_ptr<TeethSet> buildTeethSet(const TeethMembersIn& in, const TeethSessionFacts& facts) {
    if (!in.bank || !in.cent || !in.cCanon || !in.aperture || !in.stamp || !in.headPt || !in.headJson ||
        !in.manifestJson)
        throw std::runtime_error("a required member is null \u2014 this ABI has no partial-attach state");
    // A donor count of zero or less is refused before any array is copied.
    if (in.nDonors < 1) throw std::runtime_error("n_donors <= 0");

    const tessera::GeometryStamp stamp = tessera::stampFromArray(in.stamp);
    stamp.validate();
    // The stamp must match the crop in both dimensions, for example a 256 crop accepts a 256x256
    // bank and rejects 256x240.
    if (stamp.canvas_w != facts.crop || stamp.canvas_h != facts.crop)
        throw std::runtime_error("bank canvas " + std::to_string(stamp.canvas_w) + "x" +
                                 std::to_string(stamp.canvas_h) + " != this bundle's render crop " +
                                 std::to_string(facts.crop));

    const tessera::BankArrays bank =
        tessera::copyBankArrays(in.bank, in.nDonors, in.cent, in.cCanon, in.aperture, stamp);
    const tessera::HeadConfig config = tessera::readHeadConfig(in.headJson);
    // A negative length becomes a size the container refuses.
    std::vector<uint8_t> pt(static_cast<size_t>(static_cast<int64_t>(in.headPtLen)));
    if (!pt.empty()) std::memcpy(pt.data(), in.headPt, pt.size());
    const tessera::HeadWeights head = tessera::loadHeadPt(pt.data(), pt.data() + pt.size());

    const std::vector<float>* xs = facts.xsTarget;
    // The size check keeps identifyBankFrame from reading past the target keypoints.
    if (facts.nt < 1 || !xs || xs->size() != size_t(facts.nt) * 63)
        throw std::runtime_error(
            "xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame cannot be identified "
            "\u2014 refusing to arm the borrow against the manifest's compose-field geometry");

    std::string geometry;
    const tessera::UnifiedPi pi = tessera::UnifiedPi::identifyBankFrame(
        in.manifestJson, stamp.canvas_w, xs->data(), facts.nt, in.cCanon[0], in.cCanon[1], &geometry);
    return std::make_shared<TeethSet>(bank, head, config, pi, facts.lipTemplateText, std::move(geometry));
}

}  // namespace zo::utt
