// The engine handle behind zo_create: one opened avatar bundle with its
// identity arrays, idle loop, paste compositor, driver video cursor, frame
// buffer and the director, built on first use. Calls on one handle come from
// one thread at a time; the handle holds no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zo/bundle/cursor.h"
#include "zo/bundle/identity.h"
#include "zo/bundle/manifest.h"
#include "zo/render/paste.h"
#include "zo/render/renderer.h"

namespace zo {

struct Engine {
    // Opens the bundle (directory or container); throws a runtime error on
    // every refusal ("mask read failed", the manifest's, identity's, paste's
    // and driver source's own). The director is not built here.
    Engine(const std::string& bundleDir, const std::string& modelKey, int threads, const std::string& ep,
           bool threadsChosen);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The handle's director, loaded on first use (a failed load is retried by
    // the next call).
    Renderer& director();

    // Pastes the latest crop into driver frame si and widens it to RGBA in
    // out; 0 with the engine family's last error set on failure.
    int pasteRgba(int si, uint8_t* out, size_t outBytes);

    Manifest manifest;
    Identity identity;
    DriveArrays drive;
    std::unique_ptr<Renderer> directorPtr;
    std::unique_ptr<Paste> paste;
    int threadCount = 1;
    std::string ep;
    bool threadsChosen = false;
    std::string modelKey;
    std::unique_ptr<driver::DriverCursor> driver;
    std::vector<uint8_t> canvas;
    const float* lastCrop = nullptr;
};

// The warp-prior reader behind zo_prior_open.
struct Prior {
    Prior(const std::string& bundleDir, int ahead, int behind);
    Manifest manifest;
    std::unique_ptr<driver::DriverCursor> cursor;
    std::string backend;
};

}  // namespace zo
