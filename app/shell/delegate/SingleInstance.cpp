#include "app/shell/delegate/SingleInstance.h"

#include "platform/paths/Paths.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace halvern {
namespace {

constexpr int connectMilliseconds = 2000;
const QByteArray reopenMessage = QByteArrayLiteral("reopen\n");

} // namespace

SingleInstance::SingleInstance(QString folder, QString name, QObject* parent)
    : QObject(parent), path(QDir(folder).filePath(name + QStringLiteral(".socket"))),
      lock(QDir(folder).filePath(name + QStringLiteral(".lock"))) {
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
    const auto digest = QCryptographicHash::hash(root, QCryptographicHash::Sha256).toHex().left(16);
    return std::make_unique<SingleInstance>(folder, QStringLiteral("halvern-app-") + QString::fromLatin1(digest), parent);
}

bool SingleInstance::forward() {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(connectMilliseconds)) {
        return false;
    }
    socket.write(reopenMessage);
    const bool written = socket.waitForBytesWritten(connectMilliseconds);
    socket.disconnectFromServer();
    return written;
}

SingleInstance::Outcome SingleInstance::claim() {
    QDeadlineTimer deadline(10'000);
    while (!deadline.hasExpired()) {
        if (forward()) {
            return Outcome::forwarded;
        }
        // Nobody answers: whoever holds the lock is the instance (or is about to listen).
        if (lock.tryLock(100)) {
            QLocalServer::removeServer(path);
            server = new QLocalServer(this);
            server->setSocketOptions(QLocalServer::UserAccessOption);
            if (!server->listen(path)) {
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
                        if (socket->canReadLine() && socket->readLine() == reopenMessage) {
                            Q_EMIT reopenRequested();
                        }
                    });
                }
            });
            return Outcome::primary;
        }
    }
    return Outcome::failed;
}

} // namespace halvern
