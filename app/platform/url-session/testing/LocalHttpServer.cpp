/*
 * Serves test HTTP requests on a loopback port. accept wraps each new socket in a Connection,
 * readFrom gathers the request head and body, respond asks the handler for a Response, and pump
 * writes the body in chunks as the socket drains. Each Connection is owned through the connections
 * list until the server is destroyed. Every request is appended to received in the order its head
 * completed, and the tests read it back from there.
 */
#include "app/platform/url-session/testing/LocalHttpServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace halvern::testing {

// State for one socket: the head bytes gathered so far, the body length the client announced,
// which entry of received belongs to it, and how much response body is still to be written.
struct LocalHttpServer::Connection {
    QPointer<QTcpSocket> socket;
    QByteArray head;
    bool headDone = false;
    qint64 bodyExpected = 0;
    std::size_t requestIndex = 0;
    bool responding = false;
    qint64 bodyLeft = 0;
};

LocalHttpServer::LocalHttpServer(Handler handler) : handler(std::move(handler)) {
    // Port 0 lets the system pick a free port, which url reads back through serverPort.
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, &LocalHttpServer::accept);
}

LocalHttpServer::~LocalHttpServer() {
    for (auto* connection : connections) {
        if (connection->socket) {
            connection->socket->abort();
            delete connection->socket;
        }
        delete connection;
    }
}

QUrl LocalHttpServer::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
}

int LocalHttpServer::openConnections() const {
    return static_cast<int>(std::count_if(connections.begin(), connections.end(), [](const Connection* c) {
        return c->socket && c->socket->state() == QAbstractSocket::ConnectedState;
    }));
}

void LocalHttpServer::accept() {
    while (auto* socket = server.nextPendingConnection()) {
        auto* connection = new Connection;
        connection->socket = socket;
        connections.push_back(connection);
        // readyRead drives the request side, and bytesWritten lets pump refill the send buffer, so
        // the body goes out as the client reads rather than all at once.
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { readFrom(*connection); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, connection] { pump(*connection); });
    }
}

void LocalHttpServer::readFrom(Connection& connection) {
    auto& socket = *connection.socket;
    if (!connection.headDone) {
        connection.head += socket.readAll();
        const auto end = connection.head.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        // Bytes after the blank line already belong to the body and count toward bodyBytes. For
        // example, with "Content-Length: 5" and 2 body bytes arriving with the head, bodyBytes is
        // 2; a later read of 3 reaches 5 and starts the response.
        const auto rest = connection.head.mid(end + 4);
        const auto lines = connection.head.left(end).split('\n');
        Request request;
        const auto requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        const QUrl target(QString::fromLatin1(requestLine.value(1)));
        request.path = target.path();
        request.query = QUrlQuery(target);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const auto colon = lines[i].indexOf(':');
            if (colon > 0) {
                request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
            }
        }
        connection.bodyExpected = request.headers.value("content-length", "0").toLongLong();
        connection.headDone = true;
        // Taken before push_back, so it is the index of the request about to be appended.
        connection.requestIndex = received.size();
        request.bodyBytes = rest.size();
        received.push_back(request);
    } else {
        received[connection.requestIndex].bodyBytes += socket.readAll().size();
    }
    // responding makes the response start only once, even if more bytes arrive after the announced
    // length.
    if (!connection.responding && received[connection.requestIndex].bodyBytes >= connection.bodyExpected) {
        connection.responding = true;
        respond(connection);
    }
}

void LocalHttpServer::respond(Connection& connection) {
    const auto response = handler ? handler(received[connection.requestIndex]) : Response{};
    // A hanging response writes nothing and leaves the connection open until the client gives up
    // or the server is destroyed.
    if (response.hang) {
        return;
    }
    auto send = [this, &connection, response] {
        if (!connection.socket) {
            return;
        }
        const auto length = response.bodyBytes;
        // For Response::cut(100000, 1000) the header still announces 100000 bytes but bodyLeft is
        // 1000, so the client sees the connection close short of the announced length.
        connection.bodyLeft = response.closeAfterBytes ? std::min(*response.closeAfterBytes, length) : length;
        connection.socket->setProperty("stallAtEnd", response.stallAfterCut);
        connection.socket->write(QByteArray("HTTP/1.1 ") + QByteArray::number(response.status) + " Status\r\n"
                                 + "Content-Length: " + QByteArray::number(length) + "\r\n"
                                 + "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
        pump(connection);
    };
    if (response.delaySeconds > 0) {
        QTimer::singleShot(static_cast<int>(response.delaySeconds * 1000), this, send);
    } else {
        send();
    }
}

void LocalHttpServer::pump(Connection& connection) {
    auto* socket = connection.socket.data();
    if (!socket || !connection.responding) {
        return;
    }
    // Keep a few chunks queued, not the whole body.
    static const QByteArray chunk(64 * 1024, 'x');
    // At most four 64 KiB chunks wait in the socket's buffer; each later bytesWritten calls pump
    // again to add more.
    while (connection.bodyLeft > 0 && socket->bytesToWrite() < 4 * chunk.size()) {
        const auto size = std::min<qint64>(connection.bodyLeft, chunk.size());
        socket->write(chunk.constData(), size);
        connection.bodyLeft -= size;
    }
    // Done, or cut off after what was sent, as a server that goes away does; a stalled response
    // keeps the connection open.
    if (connection.bodyLeft == 0 && socket->bytesToWrite() == 0 && !socket->property("stallAtEnd").toBool()) {
        socket->disconnectFromHost();
    }
}

} // namespace halvern::testing
