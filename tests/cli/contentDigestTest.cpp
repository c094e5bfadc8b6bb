// The SHA-256 recorded beside an output: the published test vectors, the
// same digest whatever the pieces the message comes in, and the digest of a
// file through its descriptor against another program's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "apps/cli/files/contentDigest.h"
#include "apps/cli/files/uniqueDescriptor.h"
#include "cli/cliRun.h"

namespace blocknlm::cli {
namespace {

std::string digestOf(const std::string& message) {
    Sha256 digest;
    digest.update(message.data(), message.size());
    return digest.hexDigest();
}

// FIPS 180-4's examples and the longer messages of NIST's test vectors.
struct KnownDigest {
    const char* name;
    std::string message;
    const char* sha256;
};

TEST(ContentDigestVectors, GiveThePublishedDigests) {
    const KnownDigest cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const KnownDigest& known : cases) EXPECT_EQ(digestOf(known.message), known.sha256) << known.name;
}

// The first `length` bytes of 0, 1, 2, ...: lengths on each side of where the
// padding needs a second block (55, 56) and of a block's end, once and twice.
// The digests are hashlib's.
struct LengthDigest {
    std::size_t length;
    const char* sha256;
};
const LengthDigest countingMessages[] = {
    {1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
    {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
    {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
    {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
    {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
    {119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
    {120, "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
    {128, "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5"},
};

std::string countingBytes(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i & 0xff);
    return bytes;
}

TEST(ContentDigestPieces, DoNotChangeTheDigestWhereverTheMessageIsSplit) {
    for (const LengthDigest& known : countingMessages) {
        const std::string message = countingBytes(known.length);
        EXPECT_EQ(digestOf(message), known.sha256) << known.length << " bytes in one piece";
        for (std::size_t split = 0; split <= message.size(); ++split) {
            Sha256 digest;
            digest.update(message.data(), split);
            digest.update(message.data() + split, message.size() - split);
            EXPECT_EQ(digest.hexDigest(), known.sha256) << known.length << " bytes split after " << split;
        }
        Sha256 bytewise;
        for (const char& byte : message) bytewise.update(&byte, 1);
        EXPECT_EQ(bytewise.hexDigest(), known.sha256) << known.length << " bytes one at a time";
    }
}

// Pieces of every size around a block's, so that each lands at many offsets
// within the pending block, and empty pieces (a null pointer included).
TEST(ContentDigestPieces, OfMixedSizesGiveTheDigestOfTheWhole) {
    const std::string message(1000000, 'a');
    const std::size_t sizes[] = {1, 55, 0, 56, 63, 64, 65, 127, 4099};
    Sha256 digest;
    std::size_t done = 0;
    for (std::size_t piece = 0; done < message.size(); ++piece) {
        const std::size_t size = std::min(sizes[piece % std::size(sizes)], message.size() - done);
        digest.update(size == 0 ? nullptr : message.data() + done, size);
        done += size;
    }
    EXPECT_EQ(digest.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ContentDigestReuse, ResetStartsAnotherMessage) {
    Sha256 digest;
    digest.update("abc", 3);
    EXPECT_EQ(digest.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    digest.reset();
    EXPECT_EQ(digest.hexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A reset partway drops what was given, a part block included.
    digest.reset();
    const std::string junk = countingBytes(100);
    digest.update(junk.data(), junk.size());
    digest.reset();
    digest.update("abc", 3);
    EXPECT_EQ(digest.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

void expectLogicError(const std::function<void()>& call, const std::string& expected) {
    try {
        call();
        ADD_FAILURE() << "no error; expected one saying: " << expected;
    } catch (const std::logic_error& error) {
        EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
}

TEST(ContentDigestReuse, ASpentDigestRefusesMoreUntilReset) {
    Sha256 digest;
    digest.update("abc", 3);
    digest.hexDigest();
    expectLogicError([&] { digest.update("d", 1); }, "call reset() to start another message");
    expectLogicError([&] { digest.update(nullptr, 0); }, "call reset() to start another message");
    expectLogicError([&] { digest.hexDigest(); }, "call reset() to start another message");
    digest.reset();
    digest.update("abc", 3);
    EXPECT_EQ(digest.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A count no message may have is refused before a byte is read, and leaves
// the digest as it was.
TEST(ContentDigestReuse, RefusesAMessageLongerThanTheAlgorithmAllows) {
    Sha256 digest;
    digest.update("ab", 2);
    expectLogicError([&] { digest.update("c", SIZE_MAX); }, "at most 2^61 - 1 bytes");
    digest.update("c", 1);
    EXPECT_EQ(digest.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Files in a fresh folder, and another program's SHA-256 of them.
class ContentDigestFiles : public ::testing::Test {
protected:
    std::string folder;
    void SetUp() override {
        char name[] = "/tmp/blocknlm-digest-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override {
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
                    unlink(path(entry->d_name).c_str());
            closedir(dir);
        }
        rmdir(folder.c_str());
    }
    std::string path(const std::string& name) const { return folder + "/" + name; }
};

// The first word of a program's standard output, or "" when it could not be
// run or failed.
std::string outputOf(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return {};
    const pid_t child = fork();
    if (child < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return {};
    }
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        const int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(nothing, 2);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) != 0;)
        if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR) break;
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return output.substr(0, output.find_first_of(" \n"));
}

// sha256sum's digest of the file, else hashlib's; "" when neither runs.
std::string otherProgramsDigest(const std::string& file) {
    const std::string digest = outputOf({"sha256sum", "--binary", file});
    if (!digest.empty()) return digest;
    return outputOf({"/usr/bin/python3", "-c",
                     "import hashlib, sys\n"
                     "print(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())",
                     file});
}

// The bytes are random; a sparse file is a hole of that size. The
// descriptor's offset is left where writing it left it, or moved to where.
struct FileCase {
    const char* name;
    std::size_t bytes;
    bool sparse;
    off_t offset;  // -1: at the end, where the writes left it
};

TEST_F(ContentDigestFiles, GiveTheSizeAndTheDigestOfAnotherProgramAndLeaveTheOffset) {
    if (otherProgramsDigest("/dev/null").empty())
        GTEST_SKIP() << "neither sha256sum nor /usr/bin/python3 runs here to check the digests against";
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    const FileCase cases[] = {
        {"empty", 0, false, -1},
        {"one byte", 1, false, 0},
        {"a buffer less one", mebibyte - 1, false, -1},
        {"a buffer", mebibyte, false, 12345},
        {"a buffer and one", mebibyte + 1, false, -1},
        {"several buffers and a part", 3 * mebibyte + 4321, false, 3 * mebibyte + 9999},
        {"a hole of two buffers and a part", 2 * mebibyte + 77, true, 5},
    };
    std::mt19937_64 random(20240611);
    for (const FileCase& file : cases) {
        SCOPED_TRACE(file.name);
        const std::string name = path(std::to_string(file.bytes));
        UniqueDescriptor descriptor(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        ASSERT_TRUE(descriptor) << name;
        if (file.sparse) {
            ASSERT_EQ(ftruncate(descriptor.get(), static_cast<off_t>(file.bytes)), 0);
        } else {
            std::vector<unsigned char> bytes(file.bytes);
            for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
            ASSERT_EQ(write(descriptor.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        if (file.offset >= 0) {
            ASSERT_EQ(lseek(descriptor.get(), file.offset, SEEK_SET), file.offset);
        }
        const off_t offsetBefore = lseek(descriptor.get(), 0, SEEK_CUR);

        const ContentDigest digest = digestOfDescriptor(descriptor.get());
        EXPECT_EQ(digest.bytes, file.bytes);
        EXPECT_EQ(digest.sha256, otherProgramsDigest(name));
        EXPECT_EQ(lseek(descriptor.get(), 0, SEEK_CUR), offsetBefore);
    }
}

// What cannot be read says why, with the errno for the caller to report
// beside the file's name.
TEST_F(ContentDigestFiles, ThatCannotBeReadThrowTheReadsError) {
    const std::string file = path("data");
    clitest::writeText(file, "abc");
    UniqueDescriptor writeOnly(open(file.c_str(), O_WRONLY));
    UniqueDescriptor folderDescriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    // With no writer, so that a read that ignores the offset ends at once.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    UniqueDescriptor pipeRead(pipeEnds[0]);
    close(pipeEnds[1]);
    ASSERT_TRUE(writeOnly && folderDescriptor);
    UniqueDescriptor closed(open(file.c_str(), O_RDONLY));
    const int closedNumber = closed.get();
    closed.reset();

    const struct {
        const char* name;
        int descriptor;
        int error;
    } cases[] = {
        {"no descriptor", -1, EBADF},
        {"a closed descriptor", closedNumber, EBADF},
        {"open for writing only", writeOnly.get(), EBADF},
        {"a folder", folderDescriptor.get(), EISDIR},
        {"a pipe", pipeRead.get(), ESPIPE},
    };
    for (const auto& unreadable : cases) {
        try {
            digestOfDescriptor(unreadable.descriptor);
            ADD_FAILURE() << unreadable.name << ": no error";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::error_code(unreadable.error, std::generic_category())) << unreadable.name;
            EXPECT_NE(std::string(error.what()).find("reading at byte 0 for its SHA-256"), std::string::npos)
                << unreadable.name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace blocknlm::cli
