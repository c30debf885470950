// Statuses of an older connection that reach the window after a newer Play has begun:
// the window shows nothing of them. The send of the old status is held after the
// engine's own checks have passed, as if the window thread were busy; then Play is
// pressed again and the held send goes on.
#include "AppTestSupport.h"
#include "FakeBass.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

std::string Lines(TForm1& form) {
    return form.Label4->text().toStdString() + "|" + form.Label5->text().toStdString() + "|" +
           form.Label3->text().toStdString();
}

// Wraps the Qt send: a status with the held code, sent from another thread, waits
// before it is delivered until Go(). The window thread is free meanwhile.
class SendGate {
public:
    // `h`: the test's services; only its sendMessage is wrapped.
    SendGate(std::uintptr_t code, sys::Handlers h) : code_(code) {
        const auto deliver = h.sendMessage;
        h.sendMessage = [this, deliver](sys::WindowHandle wnd, std::uint32_t message, std::uintptr_t wparam,
                                        std::intptr_t lparam) {
            if (message == StatusMessage && StatusCode(wparam) == code_ && std::this_thread::get_id() != gui_) {
                std::unique_lock lock(mutex_);
                if (!opened_) {
                    held_ = true;
                    changed_.notify_all();
                    changed_.wait(lock, [&] { return opened_; });
                }
            }
            const std::intptr_t result = deliver(wnd, message, wparam, lparam);
            if (message == StatusMessage && StatusCode(wparam) == code_) {
                std::lock_guard lock(mutex_);
                delivered_ = true;
            }
            return result;
        };
        sys::SetHandlers(h);
    }
    ~SendGate() { Go(); }
    bool Held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    bool Delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    void Go() {
        std::lock_guard lock(mutex_);
        opened_ = true;
        changed_.notify_all();
    }

private:
    const std::uintptr_t code_;
    const std::thread::id gui_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, opened_ = false, delivered_ = false;
};

// Records what the labels show after every status the window handles.
void RecordStatuses(TForm1& form, std::vector<std::string>& log) {
    RegisterWindow(form.Handle(), &form, [&form, &log](std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        const std::intptr_t result = form.WndProc(message, wparam, lparam);
        if (message == StatusMessage) log.push_back(Lines(form));
        return result;
    });
}

fake::StreamScript Playable(const char* name, const char* title) {
    fake::StreamScript s;
    s.statusLines = {"HTTP/1.0 200 OK"};
    s.passes = {{1000, 760, 0}};  // 76 %
    s.icy = std::vector<std::string>{std::string("icy-name:") + name, "icy-br:128"};
    s.meta = std::string("StreamTitle='") + title + "';";
    return s;
}

void PlayRow(TForm1& form, int row) {
    form.ListView1->selectRow(row);
    form.PlayButtonClick();
}

}  // namespace

class StaleStatusTest : public FormTest {
protected:
    // The services FormTest installs, as a base for the gate.
    sys::Handlers Services() {
        sys::Handlers h = QtHandlers();
        h.messageBox = [this](const sys::MessageBoxRequest& request) { Boxes.push_back(request); };
        h.openUrl = [this](const std::string& url) { Urls.push_back(url); };
        h.exitProcess = [](int code) { throw ProcessExit{code}; };
        return h;
    }
};

// An old connection fails while the window is busy; its "temporary unavailable" must
// not reach the new connection's station line, nor end the new Play.
TEST_F(StaleStatusTest, AnOldUnavailableNeverReachesTheWindow) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    Show(*form);
    SelectLabel(*form, "Jazz");
    ASSERT_GE(form->ListView1->rowCount(), 2);
    // Row 0 has no script: it cannot be opened. Row 1 opens once released.
    const std::string second = form->RowData(1)->Get("url");
    fake::StreamScript slow = Playable("Second", "New Song");
    slow.block = true;
    fake::Script(second, slow);
    std::vector<std::string> log;
    RecordStatuses(*form, log);

    SendGate gate(StatusUnavailable, Services());
    PlayRow(*form, 0);
    ASSERT_TRUE(WaitFor([&] { return gate.Held(); })) << "the first connection never failed";
    PlayRow(*form, 1);
    ASSERT_TRUE(WaitFor([&] { return !fake::Opening().empty(); }));
    gate.Go();
    ASSERT_TRUE(WaitFor([&] { return gate.Delivered(); }));
    EXPECT_EQ(Lines(*form), "connecting...||");
    EXPECT_TRUE(form->Playing) << "the old failure ended the new Play";

    fake::Release(second);
    ASSERT_TRUE(WaitFor([&] { return fake::Playing(second) && form->Audio->PendingWorker() == nullptr; }));
    EXPECT_EQ(Lines(*form), "Second|bitrate: 128|New Song");
    EXPECT_TRUE(form->Playing);
    for (const std::string& lines : log) EXPECT_EQ(lines.find("temporary unavailable"), std::string::npos) << lines;
}

// A title change of the station that played arrives while the window is busy and a new
// Play begins: the song line of the new connection never shows the old title.
TEST_F(StaleStatusTest, AnOldTitleNeverReachesTheSongLine) {
    REQUIRE_CATALOG();
    auto form = MakeForm();
    Show(*form);
    SelectLabel(*form, "Jazz");
    ASSERT_GE(form->ListView1->rowCount(), 2);
    const std::string first = form->RowData(0)->Get("url");
    const std::string second = form->RowData(1)->Get("url");
    fake::Script(first, Playable("First", "Old Song"));
    fake::StreamScript slow = Playable("Second", "New Song");
    slow.block = true;
    fake::Script(second, slow);
    std::vector<std::string> log;
    RecordStatuses(*form, log);

    PlayRow(*form, 0);
    ASSERT_TRUE(WaitFor([&] { return fake::Playing(first) && form->Audio->PendingWorker() == nullptr; }));
    ASSERT_EQ(Lines(*form), "First|bitrate: 128|Old Song");
    std::uint32_t handle = 0, user = 0;
    KSBASS_SYNCPROC* sync = nullptr;  // set by the worker's last step, after the first title
    ASSERT_TRUE(WaitFor([&] { return (sync = fake::Sync(first, &handle, &user)) != nullptr; }))
        << "the metadata sync was never set";

    log.clear();
    std::optional<SendGate> gate(std::in_place, StatusTitle, Services());
    const char* meta = "StreamTitle='Late Title';";
    std::thread library([&] { sync(KSBASS_SYNC_META, handle, reinterpret_cast<std::uintptr_t>(meta), user); });
    ASSERT_TRUE(WaitFor([&] { return gate->Held(); })) << "the title change never reached the send";
    PlayRow(*form, 1);
    ASSERT_TRUE(WaitFor([&] { return !fake::Opening().empty(); }));
    gate->Go();
    ASSERT_TRUE(WaitFor([&] { return gate->Delivered(); }));
    library.join();
    gate.reset();
    EXPECT_EQ(Lines(*form), "connecting...||");

    fake::Release(second);
    ASSERT_TRUE(WaitFor([&] { return fake::Playing(second) && form->Audio->PendingWorker() == nullptr; }));
    EXPECT_EQ(Lines(*form), "Second|bitrate: 128|New Song");
    for (const std::string& lines : log) EXPECT_EQ(lines.find("Late Title"), std::string::npos) << lines;
}
