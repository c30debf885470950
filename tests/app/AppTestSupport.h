// What the window's tests share: the application object, recording system services,
// a fake audio library, and ways to wait for and poke at the real window.
#pragma once

#include "BuildSettings.h"
#include <QtSystem.h>
#include <Unit1.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPoint>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

QApplication& App();

// Thrown by the recording exitProcess service.
struct ProcessExit {
    int code;
};

// Whether the three catalog resources are embedded in this build. Every build
// embeds them; a test that needs them fails without them.
bool HaveCatalog();
#define REQUIRE_CATALOG() ASSERT_TRUE(HaveCatalog()) << "the catalog resources are not embedded in this build"

// Runs the event loop until `done` holds or the time is up; the result of `done`.
[[nodiscard]] bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

class FormTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The real window, built with the Qt services but recording boxes, URLs and exits,
    // and bound to the fake audio library.
    std::unique_ptr<TForm1> MakeForm();
    // Shows the window and waits until it is exposed.
    void Show(TForm1& form);

    std::vector<sys::MessageBoxRequest> Boxes;
    std::vector<std::string> Urls;
    int CheckIns = 0;  // the test's check-in step counts its runs
};

QTreeWidgetItem* FindLabel(TForm1& form, const QString& label);
// Selects the tree item with this label, as a click would.
void SelectLabel(TForm1& form, const QString& label);
// A point of the client area in the window's coordinates.
QPoint InWindow(TForm1& form, QPoint client);
// Presses and releases the left button at a point of the client area, through the
// window, so that Qt finds the control under it as it would for the user. Returns
// the control that got the press.
QWidget* ClickAt(TForm1& form, QPoint client);
