// Packed avatars for the plug-in: the container's member table as the
// plug-in reads it, and the unwrap of every member into a private temporary
// directory that the session removes when it closes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zo/bundle/imx_rules.h"

namespace plugin {

using zo::ImxMember;

// A regular file that starts with "IMX\0" and version 2. Anything else (a
// folder, a FIFO, a device) is not a container and is never read: opening
// it does not block.
bool imxIsContainer(const std::string& path);

// A new directory <temp folder>/<prefix>-<pid>-<8 hex random digits> that
// only the current user may use; "" when none could be made. The temp
// folder is TMPDIR, else /tmp.
std::string makeTempDir(const std::string& prefix);

// Creates `path` with mode 0700. True only when this call created it: a
// directory that already exists (someone else's, possibly) is never adopted.
bool createPrivateDir(const std::string& path);

// 0: `file` is open (the caller closes it), `fileSize` and `members` filled.
// 1: empty path, a directory, or a file that does not open (anything but a
//    regular file counts as not opening).
// 2: not a version-2 container, or a table that does not fit the file
//    (members then empty).
// On failure `why`, when given, says what was wrong.
int imxReadToc(const std::string& path, FILE*& file, uint64_t& fileSize, std::vector<ImxMember>& members,
               std::string* why = nullptr);

// Writes every member to target/<name> ("\" in a name is a separator).
// 0 done; 1 a missing argument or a container that does not open; 2 any
// other failure. Unsafe names (the engine's rule, and a drive prefix "X:")
// and members adding up to more than the container may unpack to
// (zo::imxUnpackLimit) are refused before anything is written. On failure
// `why`, when given, says what was wrong, naming the container.
int imxUnwrapAll(const std::string& containerPath, const std::string& targetDir, std::string* why = nullptr);

// Creates every directory on the path; true when all exist afterwards.
bool makeDirTree(const std::string& path);

// Removes a file or a directory tree; never follows a link (a link in the
// tree is removed, its target untouched). Reports nothing.
void removeDirTree(const std::string& path);

// Entry names of a directory without "." and "..", in the system's order.
std::vector<std::string> listDir(const std::string& path);

}  // namespace plugin
