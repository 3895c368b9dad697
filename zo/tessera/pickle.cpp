/*
 * Reads a torch state-dict pickle by interpreting a fixed set of opcodes against a value stack, a
 * MARK stack and a memo, without running any code. Each SETITEM or SETITEMS that pairs a text key
 * with a tensor appends a StateDictEntry, and every other pair is dropped. A running Cost of
 * everything held on the stack, in the memo and in the entries is charged before any value is made
 * or copied, and is checked against the node limit and the stream-sized byte limit. readStateDict
 * builds one Reader per stream and runs it once.
 */
#include "zo/tessera/pickle.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zo::tessera {

namespace {

// Every error leaves the reader as a runtime_error whose text starts with "teeth: ".
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("teeth: " + text); }

// What a value holds: its nodes, and the bytes of its texts, keys and
// shapes (the part whose size the stream chooses).
struct Cost {
    uint64_t nodes = 0, bytes = 0;
    Cost& operator+=(const Cost& o) {
        nodes += o.nodes;
        bytes += o.bytes;
        return *this;
    }
    Cost& operator-=(const Cost& o) {
        nodes -= o.nodes;
        bytes -= o.bytes;
        return *this;
    }
};

// One node for the value itself, plus its text, storage-key and shape bytes, summed over all items
// recursively; for example, a tuple of the strings "ab" and "c" costs 3 nodes and 3 bytes.
Cost costOf(const PickleValue& v) {
    Cost c{1, v.text.size() + v.storageKey.size() + v.shape.size() * sizeof(int64_t)};
    for (const PickleValue& i : v.items) c += costOf(i);
    return c;
}

// Nesting depth of a value; every value held is at most kPickleDepthLimit
// deep, so this recursion (and the copies and releases) stay shallow.
uint32_t depthOf(const PickleValue& v) {
    uint32_t d = 0;
    for (const PickleValue& i : v.items) d = std::max(d, depthOf(i));
    // A value with no items has depth 1, so a tuple of plain values has depth 2.
    return d + 1;
}

// A single-pass interpreter: p_ only moves forward, so each Reader is meant for one call of run.
class Reader {
public:
    explicit Reader(const std::string& bytes)
        : p_(reinterpret_cast<const uint8_t*>(bytes.data())),
          end_(p_ + bytes.size()),
          length_(bytes.size()),
          byteLimit_(pickleByteLimit(bytes.size())) {}

    // Stops at STOP or at the end of the bytes, and a stream that ends without STOP is accepted.
    // It fails only when nothing was stored, so a dict with no text-to-tensor pairs is refused.
    std::vector<StateDictEntry> run() {
        while (p_ < end_) {
            const uint8_t op = *p_++;
            if (op == 0x2E) break;  // STOP
            step(op);
        }
        if (entries_.empty()) fail("head .pt state_dict is empty");
        return std::move(entries_);
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    // The stream's size, used for the byte limit, in messages and to bound LONG_BINPUT indices.
    uint64_t length_;
    uint64_t byteLimit_;
    std::vector<PickleValue> stack_;
    // The stack height at each open MARK; pops and TUPLE1..3 refuse to reach below the top one.
    std::vector<size_t> marks_;
    std::vector<PickleValue> memo_;
    // The cost charged for each memo slot, so that replacing a slot can give back exactly what it
    // took; empty slots are charged one node each.
    std::vector<Cost> memoCost_;
    std::vector<StateDictEntry> entries_;
    Cost held_;  // held on the stack, in the memo and in entries

    // Compares the remaining length instead of forming p_ + n, so an oversized n cannot move the
    // pointer past end_.
    const uint8_t* take(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) fail("pickle truncated");
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    // Little-endian, for n of at most 4; for example, bytes 0x34 0x12 give 0x1234.
    uint32_t le(size_t n) {
        const uint8_t* b = take(n);
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint32_t(b[i]) << (8 * i);
        return v;
    }

    // Checked before the value is made or copied.
    void account(const Cost& added) {
        // The cost is added before the check, so a failing call leaves held_ over the limit; this
        // does not matter, because the throw ends the read.
        held_ += added;
        if (held_.nodes > kPickleNodeLimit)
            fail("pickle holds more than " + std::to_string(kPickleNodeLimit) +
                 " values \u2014 refusing a stream that grows without bound");
        if (held_.bytes > byteLimit_)
            fail("pickle of " + std::to_string(length_) + " bytes would hold more than " +
                 std::to_string(byteLimit_) + " bytes of texts and shapes (" +
                 std::to_string(kPickleBytesPerStreamByte) +
                 " per stream byte plus 1 MiB) \u2014 refusing a stream that copies its values without bound");
    }
    void push(PickleValue v) { pushCounted(std::move(v), costOf(v)); }
    void pushCounted(PickleValue v, const Cost& c) {
        account(c);
        stack_.push_back(std::move(v));
    }
    // Removes the value's cost from held_, so the caller owns what is returned and must charge it
    // again if it is kept.
    PickleValue pop(const char* op) {
        if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back()))
            fail(std::string("pickle ") + op + " pops an empty stack");
        PickleValue v = std::move(stack_.back());
        stack_.pop_back();
        held_ -= costOf(v);
        return v;
    }
    size_t popMark(const char* op) {
        if (marks_.empty()) fail(std::string("pickle ") + op + " has no MARK");
        const size_t m = marks_.back();
        marks_.pop_back();
        return m;
    }
    // Values above `mark`, removed from the stack.
    std::vector<PickleValue> takeFrom(size_t mark) {
        std::vector<PickleValue> out(std::make_move_iterator(stack_.begin() + mark),
                                     std::make_move_iterator(stack_.end()));
        stack_.resize(mark);
        for (const PickleValue& v : out) held_ -= costOf(v);
        return out;
    }
    // The new tuple is one level deeper than its deepest item, so an empty tuple has depth 1 and
    // the limit caps every built value at kPickleDepthLimit.
    void pushTuple(std::vector<PickleValue> items) {
        uint32_t depth = 0;
        for (const PickleValue& i : items) depth = std::max(depth, depthOf(i));
        if (depth + 1 > kPickleDepthLimit)
            fail("pickle nests tuples deeper than " + std::to_string(kPickleDepthLimit) + " levels");
        PickleValue t;
        t.kind = PickleValue::Tuple;
        t.items = std::move(items);
        push(std::move(t));
    }
    // Only a text key with a tensor value is kept. The entry is charged one node plus the key's
    // and the tensor's bytes, and the popped pair was already given back, so dropped pairs cost
    // nothing.
    void store(PickleValue key, PickleValue value) {
        if (key.kind == PickleValue::String && value.kind == PickleValue::Tensor) {
            // The entry takes the key's text and the tensor; the rest was released.
            account(Cost{1, key.text.size() + costOf(value).bytes});
            entries_.push_back({std::move(key.text), std::move(value)});
        }
    }
    // The copy's cost is checked first and then taken back, because pushCounted charges it again;
    // without the undo, every GET would count twice.
    void get(uint32_t index, const char* op) {
        if (index >= memo_.size()) fail(std::string("pickle ") + op + " out of range");
        const Cost c = memoCost_[index];
        account(c);  // checked before the copy is made
        held_ -= c;
        pushCounted(memo_[index], c);
    }
    // The memo keeps a copy of the top value, and the stack keeps the value too. A narrow BINPUT
    // index is at most 255, so only the wide form is checked against the stream length.
    void put(uint32_t index, bool wide) {
        if (stack_.empty()) return;
        // A stream stores at most one value per byte, so a memo index at or
        // past its length cannot come from a writer: refuse it rather than
        // grow the memo to it.
        if (wide && index >= length_)
            fail("pickle LONG_BINPUT index " + std::to_string(index) + " is past the stream's length");
        // Each new slot is charged one node up front. For example, index 3 on an empty memo
        // charges 4 nodes, and then slot 3's single node is given back when the real value is
        // stored.
        if (memo_.size() <= index) {
            account(Cost{uint64_t(index) + 1 - memo_.size(), 0});
            memo_.resize(size_t(index) + 1);
            memoCost_.resize(size_t(index) + 1, Cost{1, 0});
        }
        const Cost c = costOf(stack_.back());
        held_ -= memoCost_[index];
        account(c);
        memo_[index] = stack_.back();
        memoCost_[index] = c;
    }

    static PickleValue text(PickleValue::Kind kind, std::string s) {
        PickleValue v;
        v.kind = kind;
        v.text = std::move(s);
        return v;
    }

    // Reads up to the newline and consumes it; a last line with no newline is taken as it is.
    std::string line() {
        const uint8_t* start = p_;
        while (p_ < end_ && *p_ != '\n') ++p_;
        std::string s(reinterpret_cast<const char*>(start), p_ - start);
        if (p_ < end_) ++p_;
        return s;
    }

    void step(uint8_t op) {
        switch (op) {
        // Records the current stack height; the values pushed after it are the ones that TUPLE or
        // SETITEMS collect.
        case 0x28: marks_.push_back(stack_.size()); return;  // MARK
        case 0x29: pushTuple({}); return;                    // EMPTY_TUPLE
        case 0x4A: {                                         // BININT
            PickleValue v;
            v.kind = PickleValue::Int;
            // BININT is signed 32-bit, while BININT1 and BININT2 below are unsigned.
            v.intValue = static_cast<int32_t>(le(4));
            push(std::move(v));
            return;
        }
        case 0x4B:
        case 0x4D: {  // BININT1, BININT2
            PickleValue v;
            v.kind = PickleValue::Int;
            v.intValue = le(op == 0x4B ? 1 : 2);
            push(std::move(v));
            return;
        }
        case 0x4E: push(PickleValue{}); return;  // NONE
        case 0x51: persistentId(); return;       // BINPERSID
        case 0x52: reduce(); return;             // REDUCE
        case 0x58: {                             // BINUNICODE
            const uint32_t n = le(4);
            const uint8_t* b = take(n);
            push(text(PickleValue::String, std::string(reinterpret_cast<const char*>(b), n)));
            return;
        }
        // The state argument is left on the stack and the object below it is not changed.
        case 0x62: return;  // BUILD: the state stays, the object is unchanged
        case 0x63: {        // GLOBAL
            std::string module = line();
            std::string name = line();
            // Module and name are joined by one space, which is the form reduce and persistentId
            // compare against.
            push(text(PickleValue::Global, module + " " + name));
            return;
        }
        case 0x68: get(le(1), "BINGET"); return;
        case 0x6A: get(le(4), "LONG_BINGET"); return;
        case 0x71:
        // BINPUT reads a 1-byte index and LONG_BINPUT reads a 4-byte index.
        case 0x72: put(le(op == 0x71 ? 1 : 4), op == 0x72); return;  // BINPUT, LONG_BINPUT
        case 0x73: {                                      // SETITEM
            PickleValue value = pop("SETITEM");
            PickleValue key = pop("SETITEM");
            store(std::move(key), std::move(value));
            return;
        }
        case 0x74: {  // TUPLE
            const size_t mark = popMark("TUPLE");
            pushTuple(takeFrom(mark));
            return;
        }
        case 0x75: {  // SETITEMS
            const size_t mark = popMark("SETITEMS");
            std::vector<PickleValue> kv = takeFrom(mark);
            // The values are stored as key, value pairs in order; an odd last value is dropped.
            // The dict below the mark is not changed by this.
            for (size_t i = 0; i + 1 < kv.size(); i += 2) store(std::move(kv[i]), std::move(kv[i + 1]));
            return;
        }
        case 0x7D: {  // EMPTY_DICT
            PickleValue d;
            d.kind = PickleValue::Dict;
            push(std::move(d));
            return;
        }
        // Skips the protocol byte.
        case 0x80: take(1); return;  // PROTO, version unchecked
        case 0x85:
        case 0x86:
        case 0x87: {  // TUPLE1..3
            // Opcodes 0x85..0x87 give n = 1..3.
            const size_t n = op - 0x84u;
            if (stack_.size() < n || (!marks_.empty() && stack_.size() - n < marks_.back()))
                fail("pickle TUPLE" + std::to_string(n) + " pops an empty stack");
            pushTuple(takeFrom(stack_.size() - n));
            return;
        }
        case 0x88:
        case 0x89: {  // NEWTRUE, NEWFALSE
            PickleValue v;
            v.kind = PickleValue::Bool;
            v.intValue = op == 0x88 ? 1 : 0;
            push(std::move(v));
            return;
        }
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02x", op);
            fail(std::string("unsupported pickle opcode 0x") + hex + " in head .pt");
        }
        }
    }

    // Expects a tuple of ("storage", storage-type global, key, ...) with at least 5 items, and
    // keeps only the key as a Storage value.
    void persistentId() {
        const PickleValue pid = pop("BINPERSID");
        if (pid.kind != PickleValue::Tuple || pid.items.size() < 5 || pid.items[0].text != "storage")
            fail("unexpected persistent id in head .pt");
        if (pid.items[1].text != "torch FloatStorage")
            fail("head .pt storage is " + pid.items[1].text + ", not torch FloatStorage \u2014 refusing to reinterpret it");
        push(text(PickleValue::Storage, pid.items[2].text));
    }

    // Arguments are on top and the callable is below them. For _rebuild_tensor_v2 the arguments
    // are read as (storage, offset, shape tuple, ...), and a non-integer shape item gives 0. An
    // OrderedDict call becomes an empty Dict, and its arguments are discarded.
    void reduce() {
        PickleValue args = pop("REDUCE");
        const PickleValue callable = pop("REDUCE");
        if (callable.text == "torch._utils _rebuild_tensor_v2") {
            if (args.items.size() < 4) fail("malformed _rebuild_tensor_v2");
            PickleValue t;
            t.kind = PickleValue::Tensor;
            t.storageKey = args.items[0].text;
            t.storageOffset = args.items[1].intValue;
            for (const PickleValue& s : args.items[2].items) t.shape.push_back(s.intValue);
            push(std::move(t));
        } else if (callable.text == "collections OrderedDict") {
            PickleValue d;
            d.kind = PickleValue::Dict;
            push(std::move(d));
        } else {
            fail("head .pt calls " + callable.text + " \u2014 this reader refuses code it does not model");
        }
    }
};

}  // namespace

std::vector<StateDictEntry> readStateDict(const std::string& bytes) { return Reader(bytes).run(); }

}  // namespace zo::tessera
