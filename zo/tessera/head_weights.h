// Weights of the teeth blend head, read from the torch archive member: a ZIP
// of stored members (the pickled state dict folder/data.pkl and one member
// per storage under folder/data/), parsed here without outside libraries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zo/tessera/pickle.h"

namespace zo::tessera {

struct ArchiveMember {
    std::string name;
    uint64_t offset = 0;  // of the member's data, from the archive's start
    uint64_t size = 0;
};

// Ten row-major float tensors named by their state-dict keys; the four syn
// tensors are empty for the cand-only architecture (BlendHead8(16)).
struct HeadWeights {
    std::vector<float> cand0Weight;  // [16, 7, 3, 3]
    std::vector<float> cand0Bias;    // [16]
    std::vector<float> cand2Weight;  // [16, 16, 3, 3]
    std::vector<float> cand2Bias;    // [16]
    std::vector<float> cand4Weight;  // [1, 16, 3, 3]
    std::vector<float> cand4Bias;    // [1]
    std::vector<float> syn0Weight;   // [16, 3, 3, 3]
    std::vector<float> syn0Bias;     // [16]
    std::vector<float> syn2Weight;   // [1, 16, 3, 3]
    std::vector<float> syn2Bias;     // [1]
    float envelope = 12.0f / 255.0f;

    bool hasSynthesis() const { return !syn0Weight.empty(); }
    // "BlendHead(16)" or "BlendHead8(16)".
    const char* architecture() const { return hasSynthesis() ? "BlendHead(16)" : "BlendHead8(16)"; }
};

// The archive's central directory, every entry checked (stored members only,
// every header and every member's data inside the bytes).
std::vector<ArchiveMember> readArchiveMembers(const uint8_t* begin, const uint8_t* end);

HeadWeights loadHeadPt(const uint8_t* begin, const uint8_t* end);

void bindHeadTensors(const std::vector<StateDictEntry>& entries, const std::vector<ArchiveMember>& members,
                     const uint8_t* archive, const std::string& name, std::vector<float>& dst,
                     const std::vector<int64_t>& shape);

}  // namespace zo::tessera
