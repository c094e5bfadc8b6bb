// The folders the tool makes for its outputs, and where a path really is.
#pragma once

#include <string>

#include "apps/cli/files/uniqueDescriptor.h"

namespace blocknlm::cli {

// Makes the folder path and every missing folder above it (mode 0777 less
// the umask), as mkdir -p does: one that another process makes meanwhile
// is as good. what names the folder in the message ("--output-dir").
// Throws CliError(exitOutput) saying which part could not be made and why.
void makeFolders(const std::string& path, const std::string& what);

// Opens the folder path, which the user named: every link in it is
// followed, as the user typed it. With make, it is made first (makeFolders).
// Throws CliError(exitOutput) naming it by what.
UniqueDescriptor openNamedFolder(const std::string& path, const std::string& what, bool make);

// Opens the folder relative ("sub-01/anat") below the folder held by top,
// whose path shownTop is, one component at a time, each from the one above
// with O_NOFOLLOW: a link that appears below a folder the user named
// cannot redirect a write, whoever else may write there. With make, each
// missing component is made (mode 0777 less the umask; one that another
// process makes meanwhile is as good). Without make, a missing component
// gives an empty descriptor. An empty relative opens top again. Throws
// CliError(exitOutput) saying which component is a link, a file, or cannot
// be made or opened.
UniqueDescriptor openFolderBelow(int top, const std::string& shownTop, const std::string& relative, bool make);

// The absolute path with every link resolved as far as the path exists,
// the rest made lexically normal (a folder still to be made).
std::string resolvedPath(const std::string& path);

// Whether path is folder or lies inside it; both resolved (resolvedPath).
bool isWithin(const std::string& path, const std::string& folder);

// The part of path below folder ("derivatives/blocknlm"), both resolved and
// path within folder; empty when they are the same.
std::string pathBelow(const std::string& path, const std::string& folder);

}  // namespace blocknlm::cli
