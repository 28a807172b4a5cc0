// Whole files: read in one piece, and written through a temporary name so readers never see half.
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "utility.h"

bool ReadFileBytes(const std::string& path, std::string& bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
    std::string text;
    // One byte more than the file's size, so the read that finds its end needs no new buffer.
    if (ok) text.resize((size_t)info.st_size + 1);
    size_t filled = 0;
    while (ok) {
        if (filled == text.size()) text.resize(text.size() * 2);  // the file grew meanwhile
        ssize_t n = read(fd, &text[filled], text.size() - filled);
        if (n == 0) break;
        if (n > 0) filled += (size_t)n;
        else ok = errno == EINTR;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    if (!ok) return false;
    text.resize(filled);
    bytes.swap(text);
    return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& text) {
    std::string old;
    if (ReadFileBytes(path, old) && old == text) return true;
    std::string tmp = Format("%s.%d.tmp", path.c_str(), (int)getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        out.close();
        if (!out) {
            unlink(tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}
