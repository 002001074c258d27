#pragma once

#include "app/catalogue/DiscoveredApplication.h"
#include "app/localization/HalvernLanguage.h"

#include <QDialog>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedLayout;

namespace halvern {

// The candidates whose display name contains `search` without regard to case; all of them for an
// empty search (a search of blanks is not empty). The order stays.
std::vector<DiscoveredApplication> filteredApplications(const std::vector<DiscoveredApplication>& applications,
                                                        const QString& search, HalvernLanguage language);

// The sheet that adds an installed application to the monitored ones: a searchable list of the
// candidates with their icons and names; choosing one adds it (once) and closes the sheet, Done or
// Return closes it without adding. With `programApplication` it also offers to choose any program
// file, added as the application it belongs to or as itself. GUI thread.
class AddApplicationSheet : public QDialog {
    Q_OBJECT
public:
    using ProgramApplication = std::function<std::optional<DiscoveredApplication>(const std::filesystem::path&)>;

    AddApplicationSheet(std::vector<DiscoveredApplication> applications,
                        std::function<void(const DiscoveredApplication&)> onAdd, QWidget* parent = nullptr,
                        ProgramApplication programApplication = {});

    QLineEdit* searchField() const { return search; }
    QListWidget* list() const { return rows; }
    QWidget* emptyState() const { return empty; }
    QPushButton* doneButton() const { return done; }

    QPushButton* programButton() const { return chooseProgram; }

    // Adds the candidate shown in `row` of the list and closes.
    void choose(int row);
    // Adds the application of a program file and closes; false (the sheet stays, saying why) when the
    // file is not a program.
    bool addProgram(const std::filesystem::path& file);

private:
    void filter();

    const std::vector<DiscoveredApplication> applications;
    std::function<void(const DiscoveredApplication&)> onAdd;
    ProgramApplication programApplication;
    // GUI thread, all of it.
    std::vector<DiscoveredApplication> shown;
    QPushButton* done;
    QLineEdit* search;
    QStackedLayout* body;
    QListWidget* rows;
    QWidget* empty;
    QWidget* listPage;
    QPushButton* chooseProgram = nullptr;
    QLabel* programProblem = nullptr;
};

} // namespace halvern
