/*
 * Applies the rules shared by every container unwrap: it refuses a member name that could escape
 * or confuse the output location, and it refuses a member table whose sizes add up to more than a
 * bound taken from the container's own size. The sum is kept in 128 bits, so no table can wrap it.
 */
#include "zo/bundle/imx_rules.h"

#include "zo/bundle/members.h"

namespace zo {

namespace {

constexpr uint64_t kUnpackAllowance = uint64_t{64} << 20;

// Decimal text of a 128-bit count (a sum of up to 65,535 sizes of 64 bits).
std::string decimal(unsigned __int128 v) {
    std::string s;
    do {
        // Digits are prepended from least significant up, so 305 builds "5", then "05", then
        // "305". The do-while makes 0 print as "0".
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

}  // namespace

bool imxMemberNameUnsafe(std::string_view name) {
    return name.empty() || name[0] == '/' || name[0] == '\\' || name.find("..") != std::string_view::npos ||
           hasControlByte(name);
}

uint64_t imxUnpackLimit(uint64_t containerBytes) {
    uint64_t limit = 0;
    if (__builtin_mul_overflow(containerBytes, uint64_t{2}, &limit) ||
        __builtin_add_overflow(limit, kUnpackAllowance, &limit))
        return UINT64_MAX;
    return limit;
}

std::string imxUnpackRefusal(const std::vector<ImxMember>& members, uint64_t containerBytes) {
    unsigned __int128 total = 0;
    for (const ImxMember& m : members) total += m.size;
    const uint64_t limit = imxUnpackLimit(containerBytes);
    if (total <= limit) return {};
    return "container: its members add up to " + decimal(total) + " bytes, more than a container of " +
           decimal(containerBytes) + " bytes may unpack to (" + decimal(limit) + " bytes) \u2014 refusing";
}

}  // namespace zo
