#pragma once

#include <QUrl>

#include <functional>

namespace halvern::app {

// Opens web pages in the user's browser. Only https addresses with a host are opened: the app never
// hands a file, a custom scheme or plain http to the desktop. GUI thread.
class UrlOpener {
public:
    // True when the address was handed to the desktop (or, under a recorder, recorded).
    static bool open(const QUrl& url);

    static bool isOpenable(const QUrl& url);

    // While it lives, addresses that would be opened are handed to `record` instead, so that tests
    // see them and no browser starts.
    class Recorder {
    public:
        explicit Recorder(std::function<void(const QUrl&)> record);
        ~Recorder();
        Recorder(const Recorder&) = delete;
        Recorder& operator=(const Recorder&) = delete;

    private:
        std::function<void(const QUrl&)> previous;
    };
};

} // namespace halvern::app
