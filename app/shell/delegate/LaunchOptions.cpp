#include "app/shell/delegate/LaunchOptions.h"

#include "platform/log/Logger.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <algorithm>

namespace halvern {
namespace {

void logQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const Logger qt("org.qt-project", context.category != nullptr ? context.category : "default");
    const auto level = type == QtDebugMsg || type == QtInfoMsg ? Logger::Level::debug : type == QtWarningMsg
                                                                                          ? Logger::Level::defaultLevel
                                                                                          : Logger::Level::error;
    qt.write(level, message.toStdString());
}

} // namespace

bool isRecoveryLaunch(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), disableNetworkFilterArgument) != arguments.end();
}

void prepareRecoveryLaunch() {
    setLogSink(&writeToSystemLog);
    qInstallMessageHandler(&logQtMessage);
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace halvern
