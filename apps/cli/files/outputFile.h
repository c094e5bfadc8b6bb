// The files the tool writes, written so that a run leaves each one either
// complete or absent, and no other user can redirect it.
//
// The data goes into a private folder (mode 0700) made beside the final
// name, through the descriptor that created the file, never by name. Only
// once every file of a run is complete are they moved into place together.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "apps/cli/files/uniqueDescriptor.h"

namespace blocknlm::cli {

class OutputFile {
public:
    // Checks, before any work, that path may be written: its folder exists
    // and is writable, it is not one of inputs (by path, link or hard link),
    // and nothing exists under that name, not even a dangling link, unless
    // force. Then makes the private folder and the file in it.
    // Throws CliError(exitOutput).
    OutputFile(const std::string& path, bool force, const std::vector<std::string>& inputs);
    // The same for the file name in the folder held by folder (which is
    // duplicated, not taken), whose path, for messages, is shownPath: for a
    // folder below the one the user named, opened without following links
    // (openFolderBelow), so that no one who may write above it can move the
    // write elsewhere by a link.
    OutputFile(int folder, const std::string& name, const std::string& shownPath, bool force,
               const std::vector<std::string>& inputs);
    // Removes the private file and folder unless committed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Where to write: a new empty file, open for reading and writing.
    int descriptor() const { return file.get(); }
    const std::string& path() const { return final; }
    // The private copy's name, for checks that it is the file written.
    std::string privatePath() const;
    bool compressed() const;  // the name ends in .gz
    // Writes the whole file's bytes and syncs them. Throws CliError(exitOutput).
    void writeAll(const std::vector<unsigned char>& bytes);

private:
    friend void commitFiles(const std::vector<OutputFile*>& files, bool goOn);
    // What both constructors share, once parent is open.
    void prepare(const std::vector<std::string>& inputs);
    std::string final;
    std::string finalName;   // final's last component, within parent
    std::string parentPath;  // final's folder
    bool force;
    std::string folderName;  // the private folder's, within parent
    UniqueDescriptor parent;
    UniqueDescriptor home;  // where the private folder is: the final folder, or the work folder
    UniqueDescriptor folderDescriptor;
    UniqueDescriptor file;
    dev_t device = 0;
    ino_t inode = 0;
    int slot = -1;
    bool committed = false;
    bool backedUp = false;  // what was at the final name is kept in the private folder
    bool backupIsTheOriginal = false;  // moved there, not linked: the final name is empty meanwhile
    static constexpr const char* privateName = "data";
    static constexpr const char* backupName = "previous";
};

// Moves every file into place, all or none. Without force a name that
// appeared during the run is not replaced; with force a replaced file keeps
// its permissions, group (and owner, for root). If one file cannot be
// committed, the others already moved are taken back (a replaced file is
// restored) and the error says so; should that fail too, it says exactly
// which files were written. Signals wait until it is done, and once every
// file is in place they stay held: the run has succeeded and ends with 0.
// Throws CliError(exitOutput).
void commitTogether(const std::vector<OutputFile*>& files);
// As commitTogether, for a process whose work goes on after (the parent of
// a batch, which writes a file before the runs): once the files are in
// place, the signals are let through again, and one that came meanwhile
// ends the process as it would have.
void commitAndGoOn(const std::vector<OutputFile*>& files);

// On every catchable signal that would end the process, removes the private
// files and folders still pending, then ends with the signal's usual status;
// a signal that was ignored when the run began (nohup) stays ignored.
// SIGPIPE and SIGXFSZ are ignored instead, so that a closed pipe on stderr
// does not stop the run and an oversized file is a write error like any
// other.
void removeTemporaryFilesOnSignals();

// In a child process of a batch: each private folder made from now on is
// told on descriptor as soon as it exists, so that the parent can remove it
// should this process be killed by SIGKILL (the OOM killer), which no
// handler sees. -1, the default, tells no one.
void announcePrivateFoldersOn(int descriptor);

// Takes the announcements out of text, what a child wrote on that
// descriptor, and returns them; the rest of text is left as it was.
std::string takeAnnouncedPrivateFolders(std::string& text);

// In the parent, once the child that announced them has ended: removes each
// announced folder that is still the very folder made (same device and
// inode), with the private copy in it. Nothing else is removed: a folder
// that holds anything more stays.
void removeAnnouncedPrivateFolders(const std::string& announcements);

// The private folders from now on go in the folder held by descriptor (the
// BIDS apps' --work-dir), whose path is path, rather than beside their files;
// the descriptor must stay open. A file whose folder is on another file
// system is refused, since it is renamed into place. -1 puts them back.
void placePrivateFoldersIn(int descriptor, const std::string& path);

// Whether two output names lead to the same file.
bool sameDestination(const std::string& first, const std::string& second);

}  // namespace blocknlm::cli
