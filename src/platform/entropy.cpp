// Reading the entropy source: getrandom, with /dev/urandom where the kernel lacks it.
#include "entropy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace trellisk {
namespace {

// getrandom through the system call itself: glibc wraps it only from 2.25 on, and a call of the
// wrapper would keep the module from loading on an older C library.
ssize_t get_random(void *buffer, size_t size) { return syscall(SYS_getrandom, buffer, size, 0); }

}  // namespace

void fill_from_entropy(void *buffer, size_t size) {
    auto *p = static_cast<unsigned char *>(buffer);
    size_t left = size;
    while (left > 0) {
        // Blocks only until the kernel's pool is first initialised; may return
        // fewer bytes than asked or be interrupted by a signal.
        const ssize_t got = get_random(p, left);
        if (got > 0) {
            p += got;
            left -= static_cast<size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == ENOSYS) {
            break;
        } else {
            throw EntropyError(std::string("cannot seed the random generator: getrandom: ") +
                               std::strerror(got < 0 ? errno : EIO));
        }
    }
    if (left == 0) return;

    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw EntropyError(std::string("cannot seed the random generator: /dev/urandom: ") +
                           std::strerror(errno));
    while (left > 0) {
        const ssize_t got = read(fd, p, left);
        if (got > 0) {
            p += got;
            left -= static_cast<size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            const int error = got < 0 ? errno : EIO;
            close(fd);
            throw EntropyError(std::string("cannot seed the random generator: /dev/urandom: ") +
                               std::strerror(error));
        }
    }
    close(fd);
}

}  // namespace trellisk
