/*
 * Writes a file so that readers see either its old contents or the new ones, by creating a hidden
 * temporary beside the target, filling and syncing it, then renaming it over the target; it also
 * reads a regular file whole, up to a size limit. Descriptor closes its file descriptor when it
 * goes out of scope, and release() hands the descriptor off so writeFileAtomically can close it
 * itself and check the result. uniqueSuffix supplies the random part of each temporary name.
 * Failures throw StoreError with the strerror text of the errno saved at the failing call.
 */
#include "calendar/vdir/AtomicFile.h"

#include "calendar/CalendarStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <random>

namespace tarvio::vdir {

namespace {

// Never returns; callers pass an errno saved before any later call could overwrite it.
[[noreturn]] void fail(const std::string& what, int error)
{
    throw StoreError(what + ": " + std::strerror(error));
}

// Owns at most one descriptor, with -1 meaning none; copying is deleted and moves pass ownership
// on, so exactly one object closes a given descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    Descriptor(Descriptor&& other) noexcept : fd(other.release()) {}
    // Closes the held descriptor before taking the other's; the self check keeps a self-move from
    // closing the very descriptor it would then keep.
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            if (fd >= 0)
                ::close(fd);
            fd = other.release();
        }
        return *this;
    }
    // Gives up ownership without closing and leaves -1, so the destructor does nothing afterwards.
    int release()
    {
        int result = fd;
        fd = -1;
        return result;
    }

private:
    int fd;
};

std::string uniqueSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mutex lock;
    static std::mt19937_64 random {std::random_device {}()};
    std::lock_guard guard(lock);
    std::string suffix(6, ' ');
    for (char& letter : suffix)
        letter = letters[random() % (sizeof letters - 1)];
    return suffix;
}

}

void writeFileAtomically(const std::string& folder, const std::string& name, std::string_view contents)
{
    // Mode 0666 at creation: the kernel applies the umask and the folder's
    // default ACL, as for any other program's new file.
    std::string temporary;
    Descriptor file(-1);
    // Up to 100 names are tried, but only EEXIST leads to another try; any other error stops at
    // once. O_EXCL with O_NOFOLLOW never opens a file or symlink already at that name.
    for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
        temporary = folder + "/." + name + "." + uniqueSuffix() + ".tmp";
        file = Descriptor(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (file.get() < 0 && errno != EEXIST)
            break;
    }
    if (file.get() < 0)
        fail("não foi possível criar o arquivo em " + folder, errno);
    // Once the temporary exists, each failure closes and removes it, keeping the errno of the
    // failed call rather than that of close or unlink.
    auto discard = [&](const std::string& what) {
        int error = errno;
        ::close(file.release());
        ::unlink(temporary.c_str());
        fail(what, error);
    };
    // A file that is replaced keeps its mode (and, where allowed, its owner).
    struct stat previous;
    if (::stat((folder + "/" + name).c_str(), &previous) == 0 && S_ISREG(previous.st_mode)) {
        (void)::fchown(file.get(), previous.st_uid, previous.st_gid);
        if (::fchmod(file.get(), previous.st_mode & 07777) != 0)
            discard("não foi possível gravar " + name);
    }
    // write may store fewer bytes than asked or be interrupted, so the loop resumes at `written`
    // until everything is out; a zero return is reported as ENOSPC.
    for (size_t written = 0; written < contents.size();) {
        ssize_t count = ::write(file.get(), contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            if (count == 0)
                errno = ENOSPC;
            discard("não foi possível gravar " + name);
        }
        written += static_cast<size_t>(count);
    }
    // Syncing before the rename puts the data on disk before the new name points to it.
    if (::fsync(file.get()) != 0)
        discard("não foi possível gravar " + name);
    if (::close(file.release()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("não foi possível gravar " + name, error);
    }
    if (::rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("não foi possível gravar " + name, error);
    }
    // Syncing the folder makes the rename durable; a failure here is not reported, since the new
    // contents are already in place.
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        ::fsync(directory.get());
}

// True with exactly the file's bytes; false when the path cannot be opened, is not a regular file,
// exceeds `limit` or fails to read, and `contents` may then hold an old value or a partial read.
bool readWholeFile(const std::string& path, std::string& contents, size_t limit)
{
    // O_NONBLOCK keeps open from hanging on a FIFO at that path, which the regular-file check then
    // refuses.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        return false;
    struct stat status;
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || static_cast<size_t>(status.st_size) > limit)
        return false;
    contents.clear();
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        // The fstat size is checked first, but the file can grow while it is read, so each chunk
        // is checked against the limit again.
        if (contents.size() + static_cast<size_t>(count) > limit)
            return false;
        contents.append(buffer, static_cast<size_t>(count));
    }
}

}
