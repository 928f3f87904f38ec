#include "service/statedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace domainreg::service::statedir {

namespace {

constexpr std::string_view kProgramDirectory = "domainreg";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string failure(std::string_view what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Descriptor closed on every path out.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::string defaultDirectory() {
    // systemd sets a colon-separated list when StateDirectory= names several.
    const std::string systemd = environment("STATE_DIRECTORY");
    if (!systemd.empty()) {
        return systemd.substr(0, systemd.find(':'));
    }
    const std::string xdg = environment("XDG_STATE_HOME");
    if (!xdg.empty() && xdg.front() == '/') {
        return xdg + "/" + std::string(kProgramDirectory);
    }
    const std::string home = environment("HOME");
    if (!home.empty() && home.front() == '/') {
        return home + "/.local/state/" + std::string(kProgramDirectory);
    }
    return {};
}

bool writeAtomically(const std::string& directory, std::string_view name, std::string_view text,
                     std::string* error) {
    std::error_code made;
    std::filesystem::create_directories(directory, made);
    if (made) {
        *error = "cannot make " + directory + ": " + made.message();
        return false;
    }
    ::chmod(directory.c_str(), 0700);
    const std::string path = directory + "/" + std::string(name);
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    {
        FileDescriptor file{
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (file.fd < 0) {
            *error = failure("cannot create", temporary);
            return false;
        }
        if (!writeAll(file.fd, text) || ::fsync(file.fd) != 0) {
            *error = failure("cannot write", temporary);
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = failure("cannot rename to", path);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    FileDescriptor parent{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (parent.fd >= 0) {
        ::fsync(parent.fd);
    }
    return true;
}

std::optional<std::chrono::seconds> age(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    const auto now = std::chrono::system_clock::now();
    const auto written = std::chrono::system_clock::from_time_t(status.st_mtime);
    return std::chrono::duration_cast<std::chrono::seconds>(
        now > written ? now - written : std::chrono::system_clock::duration::zero());
}

}  // namespace domainreg::service::statedir
