// The container table and the unwrap: the input is a container file.
#include "common.h"
#include "zo/bundle/imx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool rooted = ::setenv("ZO_IMX_UNWRAP_ROOT", (fuzz::scratch() + "/root").c_str(), 1) == 0;
    (void)rooted;
    const std::string container = fuzz::scratch() + "/ava.imx";
    zo::removeFile(container);  // a new file every run: never a fresh-looking marker
    fuzz::writeFile(container, data, size);
    const std::string dest = zo::unwrapDestination(container);
    fuzz::refusalsOnly([&] {
        if (zo::isImxContainer(container)) zo::resolveBundleDir(container);
        zo::unwrapImx(container);
    });
    zo::removeTree(dest);
    zo::removeFile(dest + ".imx_unwrapped");
    return 0;
}
