/*
 * Opens https addresses with the desktop, or hands them to a recorder instead. The recorder is one
 * process-wide slot that each Recorder fills and later restores, so nested recorders unwind in
 * reverse order.
 */
#include "app/platform/open-url/UrlOpener.h"

#include <QDesktopServices>

namespace halvern::app {
namespace {

// GUI thread.
std::function<void(const QUrl&)>& recorder() {
    static std::function<void(const QUrl&)> current;
    return current;
}

} // namespace

bool UrlOpener::isOpenable(const QUrl& url) {
    return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}

bool UrlOpener::open(const QUrl& url) {
    if (!isOpenable(url)) {
        return false;
    }
    if (recorder()) {
        recorder()(url);
        return true;
    }
    return QDesktopServices::openUrl(url);
}

// Moves the current recorder into `previous` before installing the new one; the destructor moves
// it back.
UrlOpener::Recorder::Recorder(std::function<void(const QUrl&)> record) : previous(std::move(recorder())) {
    recorder() = std::move(record);
}

UrlOpener::Recorder::~Recorder() {
    recorder() = std::move(previous);
}

} // namespace halvern::app
