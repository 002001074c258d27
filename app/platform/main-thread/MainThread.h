#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <utility>

namespace halvern::app {

// The application's main actor is the Qt GUI thread. Results of work on dispatch queues and replies
// of XPC calls reach it through here, as queued calls that its event loop runs in the order each
// thread posted them.
class MainThread {
public:
    // Whether the calling thread is the GUI thread (the thread of the application object).
    static bool isCurrent();

    // Runs `call` on the GUI thread at a later turn of its event loop, also when posted from the GUI
    // thread itself. Dropped when there is no application object or it goes before the call's turn.
    // A call that throws is a bug: the process terminates.
    static void post(std::function<void()> call);

    // `completion` wrapped so that each call of the wrapper, from any thread, posts `completion` with
    // copies of the wrapper's arguments to the GUI thread. Wrap on the GUI thread, where `receiver`
    // lives: a call whose turn comes after `receiver` is destroyed is dropped, so a reply that outlives
    // the object that asked for it does no harm.
    template <typename Completion>
    static auto bind(QObject* receiver, Completion completion) {
        return [guard = QPointer<QObject>(receiver), completion = std::move(completion)](auto&&... arguments) {
            post([guard, completion, ... copies = std::forward<decltype(arguments)>(arguments)]() mutable {
                if (guard) {
                    completion(std::move(copies)...);
                }
            });
        };
    }
};

} // namespace halvern::app
