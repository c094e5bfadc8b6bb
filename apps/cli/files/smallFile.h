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
        link,        // a link, not followed
        notRegular,  // a FIFO, a device, a socket or a folder
        tooLarge,    // larger than smallFileLimit
        unreadable,  // cannot be opened or read: error holds errno
    };
    Status status = Status::absent;
    std::string text;
    int error = 0;
};

// Reads name in the folder held by folder, without following a link there,
// opening it without blocking (a FIFO would wait for a writer) and checking
// it is a regular file before reading at most smallFileLimit bytes.
SmallFile readSmallFile(int folder, const std::string& name);

// What follows a file's name in a message about it ("is a link, ...") for
// a status other than read and absent.
std::string smallFileProblem(const SmallFile& file);

}  // namespace blocknlm::cli
