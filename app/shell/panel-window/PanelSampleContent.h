#pragma once

#include <QWidget>

namespace halvern {

// Stand-in content of the menu panel with a fixed sample state: a title and a scrolling list of
// application rows with their icons, names and traffic. For tests and screenshots of the window
// until the panel's own views fill it. GUI thread.
class PanelSampleContent : public QWidget {
    Q_OBJECT
public:
    explicit PanelSampleContent(QWidget* parent = nullptr);
};

} // namespace halvern
