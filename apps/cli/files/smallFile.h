// The small text files the tool reads back (a derivative's
// dataset_description.json, the sidecars of its images), read so that no
// file there can make a run hang or fill the memory.
#pragma once

#include <cstddef>
#include <string>

namespace blocknlm::cli {

// The most a description or a sidecar may hold: far beyond any the tool
// writes (a few KiB), far below what would strain the memory.
inline constexpr std::size_t smallFileLimit = 4u << 20;  // bytes

struct SmallFile {
    enum class Status {
        read,        // text holds the whole file
        absent,      // nothing by that name
        link,        // a link that leads out of the folder, not followed
        notRegular,  // a FIFO, a device, a socket or a folder
        tooLarge,    // larger than smallFileLimit
        unreadable,  // cannot be opened or read: error holds errno
    };
    Status status = Status::absent;
    std::string text;
    int error = 0;
};

// Opens relative ("sub-01/anat/x.json") below the folder held by top for
// reading, without blocking, following links only as far as they stay
// below top (a DataLad dataset's files are links into its annex there), by
// openat2's RESOLVE_BENEATH; where the kernel has no openat2, no link is
// followed. Returns -1 with errno set: ELOOP or EXDEV for a link that leads
// out of top (or any link, without openat2). With top AT_FDCWD, relative
// is any path, links followed (a file the user named, or one beside it).
int openBeneath(int top, const std::string& relative);

// Reads relative below the folder held by top (openBeneath), checking it
// is a regular file before reading at most smallFileLimit bytes.
SmallFile readSmallFile(int top, const std::string& relative);

// What follows a file's name in a message about it ("is a link, ...") for
// a status other than read and absent.
std::string smallFileProblem(const SmallFile& file);

}  // namespace blocknlm::cli
