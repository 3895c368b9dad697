// Per-thread, per-family last-error texts of the exported functions.
#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "zo/bundle/json.h"
#include "zo/render/last_error.h"
#include "zo/tessera/missing_member.h"
#include "zo/tessera/require_key.h"

using zo::ApiFamily;

// Runs on a new thread so texts stored by other tests on the main thread cannot show. Every family
// from zero up to Count must read as an empty string, never null.
TEST(LastError, FreshThreadReadsEmptyForEveryFamily) {
    std::thread([] {
        for (int f = 0; f < static_cast<int>(ApiFamily::Count); ++f)
            EXPECT_STREQ(zo::lastErrorText(static_cast<ApiFamily>(f)), "");
    }).join();
}

TEST(LastError, StoredTextsAreThreadAndFamilyLocal) {
    // The text belongs to the main thread only. The second thread sees nothing for A2x, and its
    // own store does not reach back here.
    zo::setLastError(ApiFamily::A2x, "zo_a2x_push: bad handle");
    std::thread([] {
        EXPECT_STREQ(zo::lastErrorText(ApiFamily::A2x), "");
        zo::setLastError(ApiFamily::A2x, "other thread");
    }).join();
    EXPECT_STREQ(zo::lastErrorText(ApiFamily::A2x), "zo_a2x_push: bad handle");
    // Motion was never set, so A2x's text does not spill into another family.
    EXPECT_STREQ(zo::lastErrorText(ApiFamily::Motion), "");
    zo::clearLastError(ApiFamily::A2x);
    EXPECT_STREQ(zo::lastErrorText(ApiFamily::A2x), "");
}

TEST(LastError, GuardStoresFunctionNameAndExceptionText) {
    struct Case {
        const char* name;
        std::function<int()> body;
        const char* expected;
    };
    const Case cases[] = {
        {"runtime", [] () -> int { throw std::runtime_error("manifest: bad"); }, "zo_create: manifest: bad"},
        {"missing", [] () -> int { throw zo::MissingTesseraMember("teeth: missing", {"bank"}); },
         "zo_create: teeth: missing"},
        {"ort", [] () -> int { throw Ort::Exception("ort said no", ORT_FAIL); }, "zo_create: ort said no"},
        {"other", [] () -> int { throw 42; }, "zo_create: unknown failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // guardApi returns the fallback -1 whenever the body throws. It stores "name: what()" for
        // standard and Ort exceptions alike, and the fixed "unknown failure" for a thrown int.
        EXPECT_EQ(zo::guardApi(ApiFamily::Engine, "zo_create", -1, c.body), -1);
        EXPECT_STREQ(zo::lastErrorText(ApiFamily::Engine), c.expected);
    }
    // A body that returns normally has its value passed through unchanged.
    EXPECT_EQ(zo::guardApi(ApiFamily::Engine, "zo_create", -1, [] { return 7; }), 7);
    // setApiError takes no family, yet its text replaces the earlier one under Engine.
    zo::setApiError("zo_nt", std::runtime_error("x"));
    EXPECT_STREQ(zo::lastErrorText(ApiFamily::Engine), "zo_nt: x");
}

TEST(MissingTesseraMember, CopyKeepsMessageAndSlots) {
    zo::MissingTesseraMember e("teeth: incomplete", {"bank", "head"});
    // The copy must keep both the message and the ordered list of missing slot names.
    zo::MissingTesseraMember copy = e;
    EXPECT_STREQ(copy.what(), "teeth: incomplete");
    ASSERT_EQ(copy.missing().size(), 2u);
    EXPECT_EQ(copy.missing()[1], "head");
}

TEST(RequireKey, FirstMemberOrTheMissingKeyText) {
    // "a" appears twice, and requireKey must give the first member, whose value is 1.
    zo::JsonValue v = zo::parseJsonText(R"({"a": 1, "a": 2, "s": "x"})");
    EXPECT_EQ(zo::tessera::requireKey(v, "a").number, 1);
    EXPECT_EQ(zo::tessera::requireKey(v, "s").text, "x");
    // A missing key throws a runtime_error whose text names the key in quotes.
    try {
        zo::tessera::requireKey(v, "pi");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "teeth: member JSON lacks key 'pi'");
    }
    zo::JsonValue arr = zo::parseJsonText("[1]");
    // A value that is not an object, here an array, also throws.
    EXPECT_THROW(zo::tessera::requireKey(arr, "a"), std::runtime_error);
}
