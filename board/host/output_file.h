// The board program's output files: a stream that remembers its first write
// failure, what makes two file names one file, and standard streams that are
// closed when the program starts.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>

namespace velora {

// An output stream ("-" is stdout) and the first failure writing it.
struct OutputFile {
    std::string path;
    const char* what = "";   // "UART output", "events", "the status"
    FILE* file = nullptr;
    int error = 0;           // errno of the first failure, 0 while none

    // Opens `path` for writing; throws FileError naming it when it cannot.
    static OutputFile open(const std::string& path, const char* what);

    bool is_stdout() const { return file == stdout; }
    // Writes one byte; a failure is kept, later bytes are dropped.
    void put(char ch);
    // Pushes out what is buffered; false once a write has failed.
    bool flush();
    // Flushes and closes (stdout stays open); a failure is kept.
    void close();
    // "PATH: cannot write WHAT: why".
    std::string failure() const;
};

// What makes two names one file: the same regular file, or the same path of
// a file yet to be made; "-" is whatever stdout is. Devices (/dev/null) and
// pipes may be shared, so they are never the same file here.
struct FileIdentity {
    bool shareable = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;   // for a file that does not exist yet
};
FileIdentity file_identity(const std::string& name);
bool same_file(const FileIdentity& a, const FileIdentity& b);

// A closed standard stream would be taken over by the next file opened (a
// --status file receiving the UART bytes): each closed one gets /dev/null.
// Returns false when stdout was closed.
bool guard_standard_streams();

} // namespace velora
