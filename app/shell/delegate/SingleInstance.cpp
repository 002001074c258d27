/*
 * Keeps one running app per root. claim() first offers the launch to whatever listens on the
 * socket, and only when that is not this app does it take the lock file beside the socket and
 * listen itself. forward() sends one reopen line after checking the peer. The listening side turns
 * each such line into reopenRequested.
 */
#include "app/shell/delegate/SingleInstance.h"

#include "app/shell/delegate/InstanceListener.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/ConnectingThread.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvern {
namespace {

// Bounds both the connect wait and the write wait in forward(), so one attempt takes at most about
// four seconds.
constexpr int connectMilliseconds = 2000;
// The newline lets the receiver compare one whole line with this same constant.
const QByteArray reopenMessage = QByteArrayLiteral("reopen\n");

} // namespace

SingleInstance::SingleInstance(QString folder, QString name, QObject* parent)
    : QObject(parent), path(QDir(folder).filePath(name + QStringLiteral(".socket"))),
      lock(QDir(folder).filePath(name + QStringLiteral(".lock"))) {
    // A stale time of 0 keeps the lock from going stale by age alone.
    lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (server != nullptr) {
        server->close();
    }
}

std::unique_ptr<SingleInstance> SingleInstance::forCurrentUser(QObject* parent) {
    auto folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) {
        folder = QDir::tempPath();
    }
    // Each root (a test's, or the machine's own) has its own instance.
    const auto root = QByteArray::fromStdString(paths::root().string());
    // Sixteen hex characters, the digest's first eight bytes, give every root a fixed-length name
    // in the folder.
    const auto digest = QCryptographicHash::hash(root, QCryptographicHash::Sha256).toHex().left(16);
    return std::make_unique<SingleInstance>(folder, QStringLiteral("halvern-app-") + QString::fromLatin1(digest), parent);
}

SingleInstance::Forwarding SingleInstance::forward() {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(connectMilliseconds)) {
        return Forwarding::noAnswer;
    }
    if (const auto why = whyNotOwnInstance(static_cast<int>(socket.socketDescriptor()), path.toStdString())) {
        // Aborting before any write keeps the reopen line from reaching the other program.
        socket.abort();
        Logger("com.tovesmark.halvern", "application")
            .error("Halvern does not hand over to what listens on its single-instance socket {}: {}. It starts "
                   "all the same",
                   path.toStdString(), *why);
        return Forwarding::anotherProgram;
    }
    socket.write(reopenMessage);
    const bool written = socket.waitForBytesWritten(connectMilliseconds);
    socket.disconnectFromServer();
    return written ? Forwarding::forwarded : Forwarding::noAnswer;
}

// Listens on the socket as the app's connections are made (see xpc::listenStream), so that a later start can
// tell the app's socket from another program's.
bool SingleInstance::listen() {
    // Clears any socket file at the path so the bind can succeed; claim() calls this only while
    // holding the lock.
    QLocalServer::removeServer(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto name = QFile::encodeName(path);
    // Using >= leaves room for the terminating zero, which the zero-initialised address supplies;
    // with Linux's 108-byte sun_path, a name of 107 bytes fits.
    if (static_cast<std::size_t>(name.size()) >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    const int listening = xpc::listenStream(address);
    server = new QLocalServer(this);
    if (listening < 0 || !server->listen(listening)) {
        // The descriptor was made, but QLocalServer did not take it over.
        if (listening >= 0) {
            ::close(listening);
        }
        return false;
    }
    return true;
}

SingleInstance::Outcome SingleInstance::claim() {
    // Each round forwards, then tries the lock for 100 ms. A round where nobody answers and
    // another start holds the lock repeats until ten seconds pass, for example while that start is
    // between taking the lock and listening.
    QDeadlineTimer deadline(10'000);
    while (!deadline.hasExpired()) {
        const auto forwarding = forward();
        if (forwarding == Forwarding::forwarded) {
            return Outcome::forwarded;
        }
        // Nobody answers, or another program does: whoever holds the lock is the instance (or is about to
        // listen).
        if (lock.tryLock(100)) {
            if (!listen()) {
                return Outcome::failed;
            }
            connect(server, &QLocalServer::newConnection, this, [this] {
                while (auto* socket = server->nextPendingConnection()) {
                    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                        // One short line; anything longer is not one of ours.
                        if (socket->bytesAvailable() > 64) {
                            socket->abort();
                            return;
                        }
                        // An incomplete line stays buffered until more data triggers readyRead
                        // again.
                        if (socket->canReadLine() && socket->readLine() == reopenMessage) {
                            Q_EMIT reopenRequested();
                        }
                    });
                }
            });
            return Outcome::primary;
        }
        // Another program listens where the instance would, and the lock is not this start's to take.
        if (forwarding == Forwarding::anotherProgram) {
            return Outcome::failed;
        }
    }
    return Outcome::failed;
}

} // namespace halvern
