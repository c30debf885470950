/*
 * Puts a window test on a known footing: SetUp resets the fake audio library, makes it the one the
 * window binds to and swaps boxes, URLs and exits for recorders, so it must run before a form is
 * made. TearDown puts the default services back. The helpers run the event loop until a condition
 * holds, select tree items, and send clicks through the native window to learn which control got
 * them.
 */
#include "AppTestSupport.h"

#include "FakeBass.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QTest>
#include <QTreeWidgetItemIterator>
#include <QWindow>

QApplication& App() {
    static int argc = 1;
    static char name[] = "kestrune_app_tests";
    static char* argv[] = {name, nullptr};
    // QApplication keeps references to argc and argv, so both are static; the object itself is
    // never deleted.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

bool HaveCatalog() {
    App();
    for (const char* name : {"GETGENRES", "GETALLSTATIONS", "GETALLSTATIONSIDS"})
        if (!QFile::exists(QStringLiteral(":/catalog/") + QLatin1String(name))) return false;
    return true;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // One last check after the limit, since the final batch of events may have met the
        // condition.
        if (timer.elapsed() > limit.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void FormTest::SetUp() {
    App();
    fake::Reset();
    AudioLibrary = fake::Api;
    CheckIns = 0;
    StartupCheckIn = [this](const std::function<void()>&) { ++CheckIns; };
    sys::Handlers h = QtHandlers();
    h.messageBox = [this](const sys::MessageBoxRequest& request) { Boxes.push_back(request); };
    h.openUrl = [this](const std::string& url) { Urls.push_back(url); };
    h.exitProcess = [](int code) { throw ProcessExit{code}; };
    sys::SetHandlers(h);
    SetResourceRoot(QStringLiteral(":/catalog"));
}

void FormTest::TearDown() {
    fake::ReleaseAll();
    sys::SetHandlers({});
    SetResourceRoot(QStringLiteral(":/catalog"));
}

std::unique_ptr<TForm1> FormTest::MakeForm() { return std::make_unique<TForm1>(); }

void FormTest::Show(TForm1& form) {
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
}

QTreeWidgetItem* FindLabel(TForm1& form, const QString& label) {
    for (QTreeWidgetItemIterator it(form.TreeView1); *it; ++it)
        if ((*it)->text(0) == label) return *it;
    return nullptr;
}

void SelectLabel(TForm1& form, const QString& label) {
    QTreeWidgetItem* item = FindLabel(form, label);
    ASSERT_NE(item, nullptr) << label.toStdString();
    form.TreeView1->setCurrentItem(item);
}

QPoint InWindow(TForm1& form, QPoint client) { return form.ClientArea()->mapTo(&form, client); }

namespace {

class PressRecorder : public QObject {
public:
    QWidget* First = nullptr;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress && !First)
            if (auto* widget = qobject_cast<QWidget*>(watched)) First = widget;
        // False lets the press go on to its target. A press that a control ignores is passed on to
        // its parents, so First keeps the earliest widget, and the cast passes over the QWindow
        // that sees the press before them.
        return false;
    }
};

}  // namespace

QWidget* ClickAt(TForm1& form, QPoint client) {
    PressRecorder recorder;
    App().installEventFilter(&recorder);
    QTest::mouseClick(form.windowHandle(), Qt::LeftButton, Qt::NoModifier, InWindow(form, client));
    App().removeEventFilter(&recorder);
    return recorder.First;
}
