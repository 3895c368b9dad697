// A reader for the object graph of a torch state dict: a fixed subset of
// pickle protocol 2, interpreted as data. Nothing is executed or imported;
// three callables and one storage type are modelled, every other opcode or
// callable is refused by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zo::tessera {

struct PickleValue {
    enum Kind : int32_t { None, Int, Bool, String, Tuple, Global, Storage, Tensor, Dict };
    Kind kind = None;
    int64_t intValue = 0;
    std::string text;                // String bytes, "module name" of a Global, a Storage's key
    std::vector<PickleValue> items;  // Tuple
    std::string storageKey;          // Tensor
    int64_t storageOffset = 0;       // Tensor, in elements
    std::vector<int64_t> shape;      // Tensor, outermost first
};

struct StateDictEntry {
    std::string name;
    PickleValue tensor;
};

// Most value nodes the reader holds at once (stack, memo and entries
// together). Copies of memo trees can double per opcode; a stream that
// would pass this is refused.
constexpr uint64_t kPickleNodeLimit = 1u << 16;
// Most bytes of texts, storage keys and shapes the reader holds at once,
// for a stream of `length` bytes: a stream can name a long text once and
// then ask for copies of it from the memo with two bytes each, so what it
// may hold is tied to its own size.
constexpr uint64_t kPickleBytesPerStreamByte = 8;
constexpr uint64_t pickleByteLimit(uint64_t length) {
    return length > (UINT64_MAX - (uint64_t{1} << 20)) / kPickleBytesPerStreamByte
               ? UINT64_MAX
               : length * kPickleBytesPerStreamByte + (uint64_t{1} << 20);
}
// Deepest nesting of tuples the reader builds.
constexpr uint32_t kPickleDepthLimit = 64;

// Every (text key, tensor) pair the stream stores into any dictionary, in
// stream order. Throws std::runtime_error with a "teeth: " text.
std::vector<StateDictEntry> readStateDict(const std::string& bytes);

}  // namespace zo::tessera
