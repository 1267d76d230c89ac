#include "singleinstance.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Asks waiting for the holder to accept them; more are refused at once.
constexpr int kAskBacklog = 8;
constexpr char kShownAnswer = '1';

struct SocketName {
    sockaddr_un address{};
    socklen_t length = 0;
};

// An abstract name starts with a zero byte and has no file behind it.
std::optional<SocketName> abstractName(const std::string& name)
{
    SocketName socketName;
    socketName.address.sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 > sizeof(socketName.address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(socketName.address.sun_path + 1, name.data(), name.size());
    socketName.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return socketName;
}
}  // namespace

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const std::string& name)
{
    const std::optional<SocketName> socketName = abstractName(name);
    if (!socketName) {
        return nullptr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&socketName->address), socketName->length) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The lock is held once bound; a socket that cannot listen only leaves
    // later starts without an answer.
    ::listen(fd, kAskBacklog);
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd));
}

bool SingleInstanceLock::askHolderToShow(const std::string& name, std::chrono::milliseconds wait)
{
    const std::optional<SocketName> socketName = abstractName(name);
    if (!socketName) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&socketName->address), socketName->length) == 0) {
        pollfd answer{fd, POLLIN, 0};
        char byte = 0;
        answered = ::poll(&answer, 1, static_cast<int>(wait.count())) == 1 && ::read(fd, &byte, 1) == 1 &&
                   byte == kShownAnswer;
    }
    ::close(fd);
    return answered;
}

SingleInstanceLock::SingleInstanceLock(int fd) : fd_(fd) {}

SingleInstanceLock::~SingleInstanceLock()
{
    asks_.reset();
    ::close(fd_);
}

void SingleInstanceLock::answerAsks(std::function<void()> show)
{
    show_ = std::move(show);
    asks_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(asks_.get(), &QSocketNotifier::activated, asks_.get(), [this] { answerWaitingAsks(); });
}

void SingleInstanceLock::answerWaitingAsks()
{
    for (;;) {
        const int asker = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (asker < 0) {
            if (errno == EINTR) continue;
            return;  // none left (the socket does not block)
        }
        if (show_) show_();
        // One byte into an empty socket never blocks; an asker that has gone
        // must not end this process with SIGPIPE.
        ::send(asker, &kShownAnswer, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(asker);
    }
}
