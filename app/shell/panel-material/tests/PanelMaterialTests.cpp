/*
 * Checks the compact scroller and the panel material inside real Qt widgets. `ScrollFixture`
 * builds a 320 × 400 scroll area whose content holds an installer. The tests pump the event loop
 * until the deferred install has run, then inspect the area's bar. Further tests cover the cases
 * where installing must do nothing, the knob's geometry and visibility, and that clicks pass
 * through the material.
 */
#include "app/shell/panel-material/CompactVerticalScroller.h"
#include "app/shell/panel-material/HalvernPanelMaterial.h"
#include "app/platform/test-support/QtTestSupport.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace halvern {
namespace {

// A scroll area whose content is 320 x `contentHeight`, with an installer at the content's corner.
struct ScrollFixture {
    // The installer is created inside the content before `setWidget` reparents it. Both the
    // constructor and the later parent change schedule an install.
    explicit ScrollFixture(int contentHeight) {
        area.resize(320, 400);
        content = new QWidget();
        content->setFixedSize(300, contentHeight);
        installer = new CompactVerticalScrollerInstaller(content);
        area.setWidget(content);
        area.show();
    }
    CompactVerticalScroller* scroller() const {
        // Null until the compact bar has been installed, because the area's default bar is not a
        // `CompactVerticalScroller`.
        return qobject_cast<CompactVerticalScroller*>(area.verticalScrollBar());
    }
    QScrollArea area;
    QWidget* content;
    QPointer<CompactVerticalScrollerInstaller> installer;
};

TEST(CompactScrollerTest, TheInstallerPutsOneAlwaysShownCompactScrollerIntoItsScrollArea) {
    ScrollFixture fixture(1200);
    ASSERT_TRUE(testing::processEventsUntil([&] { return fixture.scroller() != nullptr; }));
    EXPECT_EQ(fixture.area.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(fixture.scroller()->sizeHint().width(), CompactVerticalScroller::width);

    // Another install replaces nothing.
    auto* first = fixture.scroller();
    // Loosening the policy and installing again shows that a repeat install restores always-on but
    // keeps the same bar.
    fixture.area.setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    fixture.installer->installCompactScroller();
    EXPECT_EQ(fixture.scroller(), first);
    EXPECT_EQ(fixture.area.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

TEST(CompactScrollerTest, AnInstallerGoneBeforeItsTurnOrOutsideAnyScrollAreaChangesNothing) {
    {
        ScrollFixture fixture(1200);
        // Deleted before the event loop runs, so the queued install must not fire.
        delete fixture.installer;
        QApplication::processEvents();
        EXPECT_EQ(fixture.scroller(), nullptr);
    }
    QWidget plain;
    // Installed in a widget that has no scroll area above it. The direct call must simply find
    // nothing, and `SUCCEED` records that the call returned.
    auto* installer = new CompactVerticalScrollerInstaller(&plain);
    plain.show();
    QApplication::processEvents();
    installer->installCompactScroller();
    SUCCEED();
}

TEST(CompactScrollerTest, TheKnobIsDrawnOnlyWhileTheContentScrollsAndTheBarIsEnabled) {
    ScrollFixture tall(1200);
    ASSERT_TRUE(testing::processEventsUntil([&] { return tall.scroller() != nullptr; }));
    QApplication::processEvents();
    const auto knob = tall.scroller()->knobRect();
    ASSERT_FALSE(knob.isEmpty());
    // 12 less the 0.5 inset on each side gives 11.
    EXPECT_DOUBLE_EQ(knob.width(), CompactVerticalScroller::width - 1.0);
    // A third of the content is visible: the knob is about a third of the bar.
    EXPECT_NEAR(knob.height() + 2, tall.scroller()->height() * 400.0 / 1200.0, 30);

    tall.scroller()->setEnabled(false);
    EXPECT_TRUE(tall.scroller()->knobRect().isEmpty());

    ScrollFixture fits(100);
    ASSERT_TRUE(testing::processEventsUntil([&] { return fits.scroller() != nullptr; }));
    QApplication::processEvents();
    EXPECT_TRUE(fits.scroller()->knobRect().isEmpty());
    // Always-on keeps the bar visible even when it paints no knob.
    EXPECT_TRUE(fits.scroller()->isVisible());
}

TEST(PanelMaterialTest, ClicksPassThroughTheMaterialToTheViewsBeneath) {
    QWidget page;
    page.resize(320, 200);
    auto* button = new QPushButton(QStringLiteral("Beneath"), &page);
    button->setGeometry(10, 10, 100, 30);
    auto* material = new HalvernPanelMaterial(&page);
    material->setGeometry(page.rect());
    material->raise();
    page.show();
    // `childAt` skips widgets transparent to mouse events, so the raised material is neither found
    // above the button nor on empty space.
    EXPECT_EQ(page.childAt(QPoint(20, 20)), button);
    EXPECT_EQ(page.childAt(QPoint(200, 150)), nullptr);
}

} // namespace
} // namespace halvern
