// Each control of the automation editor against the real controller: a value it accepts is stored,
// a value it refuses leaves the stored configuration as it was and the control shows the stored value.
#include "app/settings/automation-editor/AutomationNetworkSection.h"
#include "app/settings/automation-editor/AutomationQuotaSection.h"
#include "app/settings/automation-editor/AutomationScheduleSection.h"
#include "app/settings/automation-editor/QuotaAmount.h"
#include "app/settings/automation-editor/RuleListModel.h"
#include "app/settings/automation-editor/tests/AutomationEditorFixture.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTimeEdit>
#include <QToolButton>

#include <functional>

namespace halvern {
namespace {

using namespace testing;

class WriteTable : public AutomationEditorFixture {
protected:
    struct Write {
        const char* control;
        // A write the controller keeps, and what it stored.
        std::function<void()> accept;
        std::function<bool(const AutomationConfiguration&)> stores;
        // A write that is refused (none: the control offers no such value); afterwards the control
        // shows `shown()` == `storedText()`.
        std::function<void()> refuse;
        std::function<QString()> shown;
        std::function<QString()> storedText;
    };

    AutomationQuotaSection& quota() { return *view->quotaSection(); }
    AutomationNetworkSection& networks() { return *view->networkSection(); }
    const AutomationScheduleSection::ScheduleRow& scheduleRow(std::size_t index) {
        return view->scheduleSection()->rows().at(index).second;
    }
    const AutomationSchedule& schedule(int n) { return *automation_editing::find<AutomationSchedule>(stored(), uuid(n)); }
    const AutomationSavedNetwork& savedNetwork() { return stored().savedNetworks->at(0); }
    static QString checked(const QAbstractButton* box) { return box->isChecked() ? "on" : "off"; }
    static QString on(bool value) { return value ? "on" : "off"; }

    void run(const std::vector<Write>& table) {
        for (const auto& write : table) {
            SCOPED_TRACE(write.control);
            write.accept();
            EXPECT_TRUE(write.stores(stored())) << "accepted value stored";
            EXPECT_FALSE(automation->configurationError());
            if (write.refuse) {
                const auto before = stored();
                write.refuse();
                EXPECT_EQ(stored(), before) << "refused value not stored";
                EXPECT_FALSE(automation->configurationError()) << "a refused field write shows no message";
            }
            EXPECT_EQ(write.shown(), write.storedText()) << "the control shows the stored value";
        }
    }
};

TEST_F(WriteTable, ProfileControls) {
    const QString sixtyOne(61, u'x');
    const std::string firstRule = profile(1).rules.begin()->first;
    run({
        {"profile name",
         [&] { type(view->nameField(), "Travel"); },
         [](const auto& c) { return c.profile(uuid(1))->name == "Travel"; },
         [&] { type(view->nameField(), "   "); },
         [&] { return view->nameField()->text(); },
         [&] { return QString::fromStdString(profile(1).name); }},
        {"profile name of 61 characters",
         [&] { type(view->nameField(), QString(60, u'y')); },
         [](const auto& c) { return c.profile(uuid(1))->name == std::string(60, 'y'); },
         [&] { type(view->nameField(), sixtyOne); },
         [&] { return view->nameField()->text(); },
         [&] { return QString::fromStdString(profile(1).name); }},
        {"new applications switch",
         [&] { view->allowsNewSwitch()->click(); },
         [](const auto& c) { return c.profile(uuid(1))->allowsNewApplications == std::optional(false); },
         nullptr,
         [&] { return checked(view->allowsNewSwitch()); },
         [&] { return on(profile(1).allowsNewApplications != false); }},
        {"rule checkbox",
         [&] {
             auto* model = view->ruleModel();
             model->setData(model->index(0), Qt::Checked, Qt::CheckStateRole);
         },
         [&](const auto& c) { return c.profile(uuid(1))->rules.at(firstRule); },
         nullptr,
         [&] { return on(view->ruleModel()->index(0).data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked); },
         [&] { return on(profile(1).rules.at(firstRule)); }},
        {"quota switch",
         [&] { quota().quotaSwitch()->click(); },
         [](const auto& c) { return c.profile(uuid(1))->quota == automation_editing::defaultQuota(); },
         nullptr,
         [&] { return checked(quota().quotaSwitch()); },
         [&] { return on(profile(1).quota.has_value()); }},
        {"quota amount",
         [&] {
             quota().setAmountLocale(QLocale(QStringLiteral("en_US")));
             type(quota().amountField(), "0.5");
         },
         [](const auto& c) { return c.profile(uuid(1))->quota->bytes == 500'000'000; },
         [&] { type(quota().amountField(), "0.0009"); },
         [&] { return quota().amountField()->text(); },
         [&] { return quota_amount::textFromBytes(profile(1).quota->bytes, QLocale(QStringLiteral("en_US"))); }},
        {"quota amount above the largest",
         [&] { type(quota().amountField(), "1000000"); },
         [](const auto& c) { return c.profile(uuid(1))->quota->bytes == 1'000'000'000'000'000; },
         [&] { type(quota().amountField(), "1000001"); },
         [&] { return quota().amountField()->text(); },
         [&] { return QStringLiteral("1000000"); }},
        {"quota cycle",
         [&] { choose(quota().cyclePicker(), "week"); },
         [](const auto& c) { return c.profile(uuid(1))->quota->cycle == AutomationQuotaCycle::week; },
         nullptr,
         [&] { return quota().cyclePicker()->currentData().toString(); },
         [&] { return QString::fromUtf8(toText(profile(1).quota->cycle).data()); }},
        {"quota network",
         [&] { choose(quota().networkPicker(), id(20)); },
         [](const auto& c) { return c.profile(uuid(1))->quota->networkID == uuid(20); },
         nullptr,
         [&] { return quota().networkPicker()->currentData().toString(); },
         [&] { return id(20); }},
    });
    // Turning the quota off and on again starts from the default quota.
    quota().quotaSwitch()->click();
    EXPECT_FALSE(profile(1).quota);
    EXPECT_FALSE(quota().details()->isVisibleTo(view.get()));
    quota().quotaSwitch()->click();
    EXPECT_EQ(profile(1).quota, automation_editing::defaultQuota());
    EXPECT_EQ(quota().amountField()->text(), "1");
}

TEST_F(WriteTable, NetworkControls) {
    const auto kindPicker = [&] { return networks().kindPicker(AutomationNetworkKind::wifi); };
    const auto& row = [&] { return networks().savedNetworkRows().at(0).second; };
    run({
        {"automatic selection",
         [&] { networks().automaticSwitch()->click(); },
         [](const auto& c) { return c.automaticSelection; },
         nullptr,
         [&] { return checked(networks().automaticSwitch()); },
         [&] { return on(stored().automaticSelection); }},
        {"off on unassigned networks",
         [&] { networks().unassignedSwitch()->click(); },
         [](const auto& c) { return c.disableOnUnassignedNetwork == std::optional(true); },
         nullptr,
         [&] { return checked(networks().unassignedSwitch()); },
         [&] { return on(stored().disableOnUnassignedNetwork == true); }},
        {"network kind picker",
         [&] { choose(kindPicker(), id(2)); },
         [](const auto& c) {
             return c.networks == std::vector{AutomationNetworkBinding{AutomationNetworkKind::wifi, uuid(2)}};
         },
         nullptr,
         [&] { return kindPicker()->currentData().toString(); },
         [&] { return id(2); }},
        {"network kind picker back to keeping the profile",
         [&] { choose(kindPicker(), QString()); },
         [](const auto& c) { return c.networks.empty(); },
         nullptr,
         [&] { return kindPicker()->currentText(); },
         [&] { return QStringLiteral("Keep current profile"); }},
        {"saved network control",
         [&] { row().control->click(); },
         [](const auto& c) { return c.savedNetworks->at(0).controlEnabled == std::optional(false); },
         nullptr,
         [&] { return checked(row().control); },
         [&] { return on(savedNetwork().controlEnabled != false); }},
        {"saved network profile",
         [&] { choose(row().profile, id(1)); },
         [](const auto& c) { return c.savedNetworks->at(0).profileID == uuid(1); },
         nullptr,
         [&] { return row().profile->currentData().toString(); },
         [&] { return id(1); }},
        {"recognition off",
         [&] { networks().recognitionSwitch()->click(); },
         [](const auto& c) { return c.remembersWiFi == std::optional(false); },
         nullptr,
         [&] { return checked(networks().recognitionSwitch()); },
         [&] { return on(stored().remembersWiFi == true); }},
        {"recognition on",
         [&] { networks().recognitionSwitch()->click(); },
         [&](const auto& c) { return c.remembersWiFi == std::optional(true) && wiFi->authorizationRequests == 1; },
         nullptr,
         [&] { return checked(networks().recognitionSwitch()); },
         [&] { return on(stored().remembersWiFi == true); }},
    });
    // The name from outside keeps its ampersand in the switch's label.
    EXPECT_EQ(row().control->text(), "Enable traffic control on Café && Bar");
    EXPECT_EQ(row().name->textFormat(), Qt::PlainText);

    // A profile's quota bound to the network goes with the network.
    automation_editing::setQuotaEnabled(*automation, uuid(1), true);
    automation_editing::setQuotaNetwork(*automation, uuid(1), uuid(20));
    row().forget->click();
    EXPECT_TRUE(stored().savedNetworks->empty());
    EXPECT_FALSE(profile(1).quota);
    EXPECT_TRUE(networks().savedNetworkRows().empty());
}

TEST_F(WriteTable, SavingTheCurrentWiFiNetworkUsesTheEditorsProfile) {
    wiFi->network = WiFiNetwork{"Hotel", std::string(64, 'a')};
    automation->start();
    monitors.back()->deliver({true, false, false, true, false, {}});
    ASSERT_TRUE(waitFor([&] { return automation->currentWiFiName().has_value(); }));
    EXPECT_EQ(networks().currentNetworkLabel()->text(), "Current network: Hotel");
    view->setSelectedID(std::nullopt);
    EXPECT_FALSE(networks().saveCurrentButton()->isEnabled());
    view->setSelectedID(uuid(2));
    networks().saveCurrentButton()->click();
    ASSERT_EQ(stored().savedNetworks->size(), 2u);
    EXPECT_EQ(stored().savedNetworks->at(1).profileID, uuid(2));
    EXPECT_EQ(networks().savedNetworkRows().size(), 2u);
}

TEST_F(WriteTable, ScheduleControls) {
    run({
        {"enabled",
         [&] { scheduleRow(0).enabled->click(); },
         [](const auto& c) { return c.schedules.at(0).enabled; },
         nullptr,
         [&] { return checked(scheduleRow(0).enabled); },
         [&] { return on(schedule(10).enabled); }},
        {"profile",
         [&] { choose(scheduleRow(0).profile, id(2)); },
         [](const auto& c) { return c.schedules.at(0).profileID == uuid(2); },
         nullptr,
         [&] { return scheduleRow(0).profile->currentData().toString(); },
         [&] { return id(2); }},
        {"start time",
         [&] {
             scheduleRow(0).from->setTime(QTime(22, 0));
             Q_EMIT scheduleRow(0).from->editingFinished();
         },
         [](const auto& c) { return c.schedules.at(0).startMinute == 22 * 60; },
         [&] {
             // The start may not be the end.
             scheduleRow(0).from->setTime(QTime(18, 0));
             Q_EMIT scheduleRow(0).from->editingFinished();
         },
         [&] { return scheduleRow(0).from->time().toString("HH:mm"); },
         [&] { return QStringLiteral("22:00"); }},
        {"end time overnight",
         [&] {
             scheduleRow(0).to->setTime(QTime(6, 0));
             Q_EMIT scheduleRow(0).to->editingFinished();
         },
         [](const auto& c) { return c.schedules.at(0).endMinute == 6 * 60; },
         [&] {
             scheduleRow(0).to->setTime(QTime(22, 0));
             Q_EMIT scheduleRow(0).to->editingFinished();
         },
         [&] { return scheduleRow(0).to->time().toString("HH:mm"); },
         [&] { return QStringLiteral("06:00"); }},
        {"weekdays",
         [&] { scheduleRow(0).weekdays[0]->click(); }, // Monday off
         [](const auto& c) { return c.schedules.at(0).weekdays == std::set<std::int64_t>{3}; },
         [&] { scheduleRow(0).weekdays[1]->click(); }, // the last day stays
         [&] { return checked(scheduleRow(0).weekdays[1]); },
         [&] { return on(schedule(10).weekdays.contains(3)); }},
        {"add schedule",
         [&] {
             view->setSelectedID(uuid(2));
             view->scheduleSection()->addButton()->click();
         },
         [](const auto& c) {
             const auto& added = c.schedules.back();
             return c.schedules.size() == 2 && !added.enabled && added.profileID == uuid(2) &&
                    added.weekdays == std::set<std::int64_t>{2, 3, 4, 5, 6} && added.startMinute == 540 &&
                    added.endMinute == 1080;
         },
         nullptr,
         [&] { return QString::number(view->scheduleSection()->rows().size()); },
         [&] { return QString::number(stored().schedules.size()); }},
        {"move down",
         [&] { scheduleRow(0).down->click(); },
         [](const auto& c) { return c.schedules.at(1).id == uuid(10); },
         nullptr,
         [&] { return QString::number(scheduleRow(0).up->isEnabled()) + QString::number(scheduleRow(1).down->isEnabled()); },
         [&] { return QStringLiteral("00"); }},
        {"delete",
         [&] { scheduleRow(1).remove->click(); },
         [](const auto& c) { return c.schedules.size() == 1 && c.schedules.at(0).id != uuid(10); },
         nullptr,
         [&] { return QString::number(view->scheduleSection()->rows().size()); },
         [&] { return QStringLiteral("1"); }},
    });
}

TEST_F(WriteTable, RefusedDirectAssignmentIsRestoredWithTheControllersMessage) {
    // The editor's profile was deleted by another path: a schedule for it is not valid.
    view->setSelectedID(uuid(2));
    auto configuration = stored();
    std::erase_if(configuration.profiles, [](const auto& each) { return each.id == uuid(2); });
    automation->setConfiguration(configuration);
    const auto before = stored();
    automation_editing::addSchedule(*automation, uuid(2));
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(view->statusHeadline()->text(), "Changes were not saved: check your profiles, networks and schedules.");
    // The next kept change clears it.
    view->scheduleSection()->rows().at(0).second.enabled->click();
    EXPECT_FALSE(automation->configurationError());
    EXPECT_NE(view->statusHeadline()->text(), "Changes were not saved: check your profiles, networks and schedules.");
}

TEST_F(WriteTable, AFieldOfAnElementDeletedMeanwhileWritesNothing) {
    const auto name = profileBinding(*automation, uuid(9), &AutomationProfile::name, std::string("fallback"));
    EXPECT_EQ(name.read(), "fallback");
    const auto before = stored();
    EXPECT_FALSE(name.write("Other"));
    EXPECT_FALSE(automation_editing::setQuotaEnabled(*automation, uuid(9), true));
    EXPECT_FALSE(automation_editing::setScheduleWeekday(*automation, uuid(99), 4, true));
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(automation->configurationError());
    EXPECT_TRUE(automation_editing::allowsNewApplications(*automation, uuid(9)));
    EXPECT_TRUE(automation_editing::savedNetworkControl(*automation, uuid(99)));
}

} // namespace
} // namespace halvern
