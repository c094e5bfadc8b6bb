// The size and SHA-256 (FIPS 180-4) of a file's bytes, recorded beside an
// output so that a later run can tell a complete file from a truncated, empty
// or foreign one without trusting its name or its modification time.
//
// Written here rather than taken from a library so that the command line
// keeps its dependencies; the digests are those of sha256sum and hashlib.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace blocknlm::cli {

// Incremental SHA-256: feed the message in pieces of any size, in order,
// then read the digest once. The pieces' boundaries do not matter: the digest
// is that of their concatenation. Messages of up to 2^61 - 1 bytes (the
// algorithm's limit of 2^64 - 1 bits); the object is not shared between
// threads.
class Sha256 {
public:
    Sha256() { reset(); }

    // Appends count bytes from bytes (which may be null when count is 0).
    // Throws std::logic_error once hexDigest has been read and reset has not
    // been called since, or when the message would exceed 2^61 - 1 bytes.
    void update(const void* bytes, std::size_t count);
    // The digest of everything given to update since the last reset, as 64
    // lowercase hexadecimal digits. The object is then spent: call reset()
    // to reuse it. Throws std::logic_error when called twice without reset.
    std::string hexDigest();
    // Back to the state of a new object: an empty message, not spent.
    void reset();

private:
    std::array<std::uint32_t, 8> state{};
    std::array<unsigned char, 64> pending{};  // the start of a block not yet compressed
    std::size_t pendingCount = 0;             // 0 to 63 bytes of pending in use
    std::uint64_t messageBytes = 0;           // every byte given since reset
    bool spent = false;
};

// A file's size in bytes and the SHA-256 of its bytes (64 lowercase
// hexadecimal digits).
struct ContentDigest {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Reads the file open on descriptor with pread from byte 0 until the end
// (read returns 0), so the descriptor's own offset is unchanged and a file
// open for writing or appending may be digested between its writes; the
// descriptor must be open for reading. Any regular file, of any size, sparse
// ones included; bytes is the count read, not fstat's size, so a file that
// another process changes meanwhile gives the digest of what was read. Uses
// one buffer of 1 MiB, allocated per call.
// Throws std::system_error with the read's errno (EBADF for a closed or
// write-only descriptor, EISDIR for a folder, ESPIPE for a pipe or socket,
// EIO) and the byte offset in its message, for the caller to prefix with
// the file's name; EINTR is retried.
ContentDigest digestOfDescriptor(int descriptor);

}  // namespace blocknlm::cli
