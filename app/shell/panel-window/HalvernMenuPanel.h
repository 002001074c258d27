#pragma once

#include "app/platform/panels/PanelWindow.h"

#include <QPoint>
#include <QPointer>

#include <functional>
#include <optional>

class QPropertyAnimation;
class QVBoxLayout;

namespace halvern {

namespace app {
class ReduceMotion;
class Settings;
} // namespace app

class HalvernPanelMaterial;
class PanelResizeBand;

// The menu panel: a floating window that hangs under the status item. Its views go into its content
// slot; below them lies a 16-point band by which the user drags the panel's lower edge to change its
// height (the top edge stays, and the height reached is stored). A press anywhere else that no view
// takes drags the panel itself: away from where it hangs by more than 48 points it counts as
// detached; released within 48 points it glides back. Positions are top-left corners in screen
// coordinates, so a change of height never moves the point the panel hangs from. GUI thread.
class HalvernMenuPanel : public app::PanelWindow {
    Q_OBJECT
public:
    static constexpr int verticalResizeBandHeight = 16;
    static constexpr int backgroundDragSnapAnimationMilliseconds = 420;

    HalvernMenuPanel(app::Settings& settings, const app::ReduceMotion& reduceMotion, QWidget* parent = nullptr);
    ~HalvernMenuPanel() override;

    // The views of the panel; the panel owns them. Replaces (and deletes) the previous content.
    void setContent(QWidget* content);
    QWidget* content() const { return contentWidget; }

    // Where the panel was last placed under the status item; only that placement sets it.
    std::optional<QPoint> attachmentOrigin;

    // Reports of a background drag, with whether the panel counts as detached: at each move, and
    // once at the release of a drag that moved the panel.
    std::function<void(bool detached)> onBackgroundDragMoved;
    std::function<void(bool detached)> onBackgroundDragSettled;

    // As an ordinary window the panel has square corners and is moved by its frame, not by its
    // background.
    void setOrdinaryWindow(bool ordinary);

    bool isPerformingVerticalResize() const { return resizeStart.has_value(); }
    bool isPerformingBackgroundDrag() const { return performingBackgroundDrag; }
    bool isSnappingBack() const;
    PanelResizeBand* resizeBand() const { return band; }

    // Glides the panel to `origin` (at once while reduced motion is asked for); nothing while the
    // panel is hidden or a new drag has begun.
    void snapBack(QPoint origin);

    // Sets the height, keeping the top edge.
    void setHeightKeepingTop(int height);

    // The usable area of the screen the panel is on (of the primary screen before it is shown).
    std::optional<QRect> visibleArea() const;

Q_SIGNALS:
    // The pointer entered (true) or left (false) the panel.
    void hoverChanged(bool hovering);
    // The user closed the panel: the ordinary window's close button, Escape or Ctrl+W.
    void closeRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend class PanelResizeBand;
    void beginVerticalResize(int pointerY);
    void trackVerticalResize(int pointerY);
    void finishVerticalResize();
    void finishBackgroundDrag();
    void stopSnapBack();

    app::Settings& settings;
    const app::ReduceMotion& reduceMotion;
    // GUI thread, all of it.
    HalvernPanelMaterial* material;
    QVBoxLayout* column;
    QPointer<QWidget> contentWidget;
    PanelResizeBand* band;
    bool performingBackgroundDrag = false;
    std::optional<QPoint> backgroundDragStartOrigin;
    QPoint backgroundDragStartPointer;
    struct ResizeStart {
        QRect frame;
        int pointerY;
    };
    std::optional<ResizeStart> resizeStart;
    QPointer<QPropertyAnimation> backgroundDragSnapAnimation;
};

// The band along the panel's lower edge: a press in it resizes the panel. It lies below the views,
// so it never covers one of their controls.
class PanelResizeBand : public QWidget {
    Q_OBJECT
public:
    explicit PanelResizeBand(HalvernMenuPanel& panel);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    HalvernMenuPanel& panel;
};

} // namespace halvern
