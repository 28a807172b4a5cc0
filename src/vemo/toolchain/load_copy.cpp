// Private load copies: a fresh file beside the library, or a memory file where it cannot be.
#include "toolchain/load_copy.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "utility.h"

// A fresh name beside the library for each load: dlopen never hands back an earlier build that
// could not be unloaded.
static bool FileCopy(const std::string& libFile, const std::string& bytes, LoadCopy& copy) {
    static int counter = 0;  // used under the interpreter lock
    std::string path = Format("%s.%d.%d.load", libFile.c_str(), (int)getpid(), counter++);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), (std::streamsize)bytes.size());
    out.close();
    if (!out) {
        int error = errno;
        unlink(path.c_str());
        errno = error;
        return false;
    }
    copy.path = path;
    return true;
}

// Writes all of bytes to fd; false, with errno set, on a failed write.
static bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// A memory file holding bytes, opened through /proc. Its descriptor stays open while the library is
// loaded, so no later copy gets the same path.
static bool MemoryCopy(const std::string& bytes, LoadCopy& copy) {
#ifdef SYS_memfd_create
    int fd = (int)syscall(SYS_memfd_create, "vemo-library", 1u /* MFD_CLOEXEC */);
    if (fd < 0) return false;
    if (!WriteAll(fd, bytes)) {
        int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    copy.fd = fd;
    copy.path = Format("/proc/self/fd/%d", fd);
    return true;
#else
    errno = ENOSYS;
    return false;
#endif
}

bool MakeLoadCopy(const std::string& libFile, const std::string& bytes, LoadCopy& copy) {
    copy = LoadCopy();
    if (FileCopy(libFile, bytes, copy)) return true;
    int error = errno;
    if (MemoryCopy(bytes, copy)) return true;
    errno = error;  // the reason the library's own folder could not take the copy
    return false;
}

void DropLoadCopyFile(const LoadCopy& copy) {
    if (copy.fd < 0 && !copy.path.empty()) unlink(copy.path.c_str());
}
