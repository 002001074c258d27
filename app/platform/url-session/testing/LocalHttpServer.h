#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <optional>
#include <vector>

class QTcpSocket;

namespace halvern::testing {

// A small HTTP/1.1 server on 127.0.0.1 for tests of the app's requests. It lives on the thread
// that makes it (the GUI thread in the app's tests) and answers each request as the test's handler
// says. One request per connection.
class LocalHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QString path;
        QUrlQuery query;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        qint64 bodyBytes = 0;                 // bytes of body received
    };

    struct Response {
        Response(int status = 200, qint64 bodyBytes = 0) : status(status), bodyBytes(bodyBytes) {}
        // Sends nothing and keeps the connection open.
        static Response hanging() {
            Response response;
            response.hang = true;
            return response;
        }
        // Announces `bodyBytes` with a 200 and closes the connection after `sent` of them.
        static Response cut(qint64 bodyBytes, qint64 sent) {
            Response response(200, bodyBytes);
            response.closeAfterBytes = sent;
            return response;
        }

        // Announces `bodyBytes` with a 200, sends `sent` of them and then nothing more.
        static Response stalled(qint64 bodyBytes, qint64 sent) {
            auto response = cut(bodyBytes, sent);
            response.stallAfterCut = true;
            return response;
        }

        int status = 200;
        qint64 bodyBytes = 0; // body of this many bytes ('x')
        // Seconds to wait before the headers are sent.
        double delaySeconds = 0;
        // Close the connection after this many body bytes instead of sending the whole body.
        std::optional<qint64> closeAfterBytes;
        // Keep the connection open, silent, instead of closing it at closeAfterBytes.
        bool stallAfterCut = false;
        // Send nothing at all and keep the connection open.
        bool hang = false;
    };

    using Handler = std::function<Response(const Request&)>;

    explicit LocalHttpServer(Handler handler = {});
    ~LocalHttpServer() override;

    // http://127.0.0.1:<port> followed by `path`.
    QUrl url(const QString& path = "/") const;
    void setHandler(Handler next) { handler = std::move(next); }

    // Requests whose head has arrived, in order.
    const std::vector<Request>& requests() const { return received; }
    // Connections still open (a client that gave up closes its side).
    int openConnections() const;

private:
    struct Connection;
    void accept();
    void readFrom(Connection& connection);
    void respond(Connection& connection);
    void pump(Connection& connection);

    QTcpServer server;
    Handler handler;
    std::vector<Request> received;
    std::vector<Connection*> connections;
};

} // namespace halvern::testing
