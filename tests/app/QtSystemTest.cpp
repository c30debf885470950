// The Qt side of the system layer: real message boxes, synchronous sends across
// threads, URLs handed to the desktop, and the immediate end of the process.
#include "BuildSettings.h"
#include "AppTestSupport.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <future>
#include <thread>

namespace {

// Receives what QDesktopServices would hand to a browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> Urls;
public slots:
    void Open(const QUrl& url) { Urls << url; }
};

}  // namespace

TEST(QtSystem, MessageBoxes) {
    App();
    const sys::Handlers qt = QtHandlers();
    struct Case {
        sys::MessageBoxRequest request;
        QString title, text;
        QMessageBox::Icon icon;
    };
    const Case cases[] = {
        {{0, "An incorrect version of BASS.DLL was loaded", "", sys::BoxIcon::Error}, "Error",
         "An incorrect version of BASS.DLL was loaded", QMessageBox::Critical},
        {{0, "Error!\n\rrefused", "Kestrune", sys::BoxIcon::None}, "Kestrune", "Error!\n\rrefused", QMessageBox::NoIcon},
        {{0, "Caf\xe9", "Kestrune", sys::BoxIcon::None}, "Kestrune", QString::fromUtf8("Caf\xc3\xa9"), QMessageBox::NoIcon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.text);
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::Warning;
        bool onlyOk = false;
        // The box is modal: look at it from inside its own loop, then press OK.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            onlyOk = box->standardButtons() == QMessageBox::Ok;
            box->button(QMessageBox::Ok)->click();
        });
        qt.messageBox(c.request);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(icon, c.icon);
        EXPECT_TRUE(onlyOk);
    }
}

TEST(QtSystem, SendsAreSynchronousFromAnyThread) {
    App();
    sys::SetHandlers(QtHandlers());
    QWidget window;
    const auto handle = reinterpret_cast<sys::WindowHandle>(&window);
    std::thread::id handledOn;
    std::string seen;
    RegisterWindow(handle, &window, [&](std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        handledOn = std::this_thread::get_id();
        seen = reinterpret_cast<const char*>(lparam);
        return static_cast<std::intptr_t>(message + wparam);
    });

    char text[] = "on the window thread";
    EXPECT_EQ(sys::SendMessage(handle, 1125, 2, reinterpret_cast<std::intptr_t>(text)), 1127);
    EXPECT_EQ(handledOn, std::this_thread::get_id());

    // From a worker: handled on the window thread while the worker waits, so its text
    // is still there when the window reads it.
    std::atomic<bool> returned{false};
    auto worker = std::async(std::launch::async, [&] {
        std::string local = "from a worker";
        const std::intptr_t result = sys::SendMessage(handle, 1125, 8, reinterpret_cast<std::intptr_t>(local.c_str()));
        local.assign(local.size(), 'X');
        returned = true;
        return result;
    });
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
    EXPECT_EQ(worker.get(), 1133);
    EXPECT_EQ(seen, "from a worker");
    EXPECT_EQ(handledOn, std::this_thread::get_id());

    // A window that has gone away takes no more messages; the sender gets 0 at once.
    UnregisterWindow(handle);
    auto late = std::async(std::launch::async, [&] { return sys::SendMessage(handle, 1125, 0, 0); });
    ASSERT_TRUE(WaitFor([&] { return late.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(late.get(), 0);
    sys::SetHandlers({});
}

TEST(QtSystem, UrlsGoToTheDesktop) {
    App();
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "Open");
    QtHandlers().openUrl(std::string(build::SiteUrl));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    ASSERT_EQ(catcher.Urls.size(), 1);
    EXPECT_EQ(catcher.Urls[0], QUrl(QString::fromUtf8(build::SiteUrl.data())));
}

TEST(QtSystem, ExitEndsAtOnceWithTheCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            App();
            // A worker blocked in a send to this thread must not hold the end up.
            QWidget window;
            const auto handle = reinterpret_cast<sys::WindowHandle>(&window);
            RegisterWindow(handle, &window, [](std::uint32_t, std::uintptr_t, std::intptr_t) { return std::intptr_t(0); });
            sys::SetHandlers(QtHandlers());
            std::thread([handle] { sys::SendMessage(handle, 1125, 0, 0); }).detach();
            QtHandlers().exitProcess(3);
        },
        testing::ExitedWithCode(3), "");
}

#include "QtSystemTest.moc"
