#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace halvern {

// One running app per user: the first launch listens on a local socket in the user's runtime folder;
// a later launch finds it there, asks it to reopen and ends. A lock file beside the socket decides
// between launches that start at the same moment. A launch that finds another program than the app
// listening there (see whyNotOwnInstance) says so and starts all the same: as the instance when it
// gets the lock, beside it otherwise. GUI thread.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        // This process is the one instance and listens for later launches.
        primary,
        // Another instance runs and was asked to reopen.
        forwarded,
        // Neither: the socket could not be made or reached, or another program holds it.
        failed,
    };

    // `name` tells apart the instances of different roots (tests); the socket lies in `folder`.
    SingleInstance(QString folder, QString name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The user's runtime folder (XDG_RUNTIME_DIR, else the temporary folder) and a name of the
    // current root.
    static std::unique_ptr<SingleInstance> forCurrentUser(QObject* parent = nullptr);

    Outcome claim();
    QString socketPath() const { return path; }

Q_SIGNALS:
    // A later launch asked this instance to reopen.
    void reopenRequested();

private:
    enum class Forwarding { forwarded, noAnswer, anotherProgram };
    Forwarding forward();
    bool listen();

    const QString path;
    QLockFile lock;
    QLocalServer* server = nullptr; // GUI thread
};

} // namespace halvern
