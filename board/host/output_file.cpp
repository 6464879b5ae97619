/*
 * Writes output files through C stdio and works out which names and descriptors mean the same
 * place. An OutputFile is opened, fed by put, then flushed and closed; the first error stays in
 * it, and failure puts that error into words once flush has returned false. To compare two names,
 * resolve each with file_identity and pass the results to same_file.
 */
#include "host/output_file.h"

#include "host/excerpt.h"
#include "s3cev40/image_loader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velora {

OutputFile OutputFile::open(const std::string& path, const char* what)
{
    OutputFile out{path, what};
    if (path == "-") {
        out.file = stdout;
        return out;
    }
    out.file = std::fopen(path.c_str(), "wb");
    if (!out.file)
        throw FileError(fmt::format("{}: cannot write {} file: {}", excerpt(path, 200), what, std::strerror(errno)));
    return out;
}

void OutputFile::put(char ch)
{
    if (error || !file)
        return;
    // Zero in `error` means no failure, so EIO stands in when stdio reports EOF without setting
    // errno.
    if (std::fputc(ch, file) == EOF)
        error = errno ? errno : EIO;
}

bool OutputFile::flush()
{
    if (!file || error)
        return !error;
    // Clearing errno keeps an old, unrelated code from being reported when only the stream's error
    // flag is set.
    errno = 0;
    if (std::fflush(file) != 0 || std::ferror(file))
        error = errno ? errno : EIO;
    return !error;
}

void OutputFile::close()
{
    flush();
    // `!error` is tested last, so the stream is closed even after an earlier failure, whose code
    // is then kept.
    if (file && !is_stdout() && file != stderr && std::fclose(file) != 0 && !error)
        error = errno ? errno : EIO;
    file = nullptr;
}

std::string OutputFile::failure() const
{
    return fmt::format("{}: cannot write {}: {}", path == "-" ? "standard output" : excerpt(path, 200), what,
                       std::strerror(error));
}

FileIdentity file_identity(const std::string& name)
{
    FileIdentity id;
    struct stat st;
    const bool exists = name == "-" ? ::fstat(STDOUT_FILENO, &st) == 0 : ::stat(name.c_str(), &st) == 0;
    if (exists) {
        id.shareable = !S_ISREG(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    std::error_code ec;
    id.path = std::filesystem::weakly_canonical(name, ec).string();
    if (ec)
        id.path = name;
    return id;
}

bool same_file(const FileIdentity& a, const FileIdentity& b)
{
    if (a.shareable || b.shareable || a.path.empty() != b.path.empty())
        return false;
    return a.path.empty() ? a.dev == b.dev && a.ino == b.ino : a.path == b.path;
}

bool guard_standard_streams()
{
    bool stdout_open = true;
    // open returns the lowest free descriptor, so going upwards normally gives `fd` itself; dup2
    // covers the other case.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        stdout_open = stdout_open && fd != STDOUT_FILENO;
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    return stdout_open;
}

} // namespace velora
