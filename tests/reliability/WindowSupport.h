// The real window, offscreen, over the real audio library, for the reliability tests:
// clicks through the buttons' masks, the statuses it was sent, and a measure of how
// long its thread ever went without handling events.
#pragma once

#include "ReliabilitySupport.h"

#include <QtSystem.h>
#include <Unit1.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace reliability {

QApplication& App();

// Runs the event loop for `time`: timers fire and sends from other threads are
// handled meanwhile, as they would be for a user.
void Pump(std::chrono::milliseconds time);
// Runs the event loop until `done` holds, checking it every `every`; its last result.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = 50ms);

// A timer every 10 ms on the GUI thread that notes the longest time between two of
// its runs: how long a user's event could have waited. It beats `watchdog` too.
class GapMonitor : public QObject {
public:
    explicit GapMonitor(Watchdog* watchdog = nullptr);
    void Phase(const std::string& name);
    std::int64_t WorstMs() const { return worstMs_; }
    const std::string& WorstPhase() const { return worstPhase_; }
    std::string Report() const;
    // Gaps count from now on.
    void Restart();

private:
    void Tick();

    QTimer timer_;
    QElapsedTimer clock_;
    std::int64_t last_ = -1;
    std::int64_t worstMs_ = 0;
    std::string phase_, worstPhase_;
    Watchdog* watchdog_;
};

// The one window of this process (the library opens its output device once per
// process), built like the program's: the real library, the Qt system services
// (message boxes recorded instead of shown), the catalog in `catalog`, and as its
// last start-up step `checkIn` (none when empty). The library's file output writes the
// sound to a file of this process, unless `diskOutput` is false: then the sound goes to
// the sound server of the environment, as the program's does.
class PlayerWindow {
public:
    using CheckInStep = std::function<void(const std::function<void()>& hideMemo)>;
    static PlayerWindow& Open(const std::string& catalog, CheckInStep checkIn = {}, bool diskOutput = true);
    TForm1& Form() { return *form_; }

    bool SelectGenre(const std::string& label);
    // Selects a row of the station list, as a click on it would; false when there is none.
    bool SelectRow(int row);
    // Selects the genre, then the row of the station called `name`; false when there is none.
    bool SelectStation(const std::string& genre, const std::string& name);
    int Rows() const;
    // The station array behind the selected row, or null.
    TVArrPtr Selected() const;
    // Click the Play and Stop buttons where their masks are, through the window.
    void ClickPlay();
    void ClickStop();
    // How many clicks reached each button.
    int PlayClicks() const { return playClicks_; }
    int StopClicks() const { return stopClicks_; }

    std::string Station() const;  // Label4
    std::string Bitrate() const;  // Label5
    std::string Song() const;     // Label3

    std::vector<Status>& Statuses() { return statuses_; }
    const std::vector<sys::MessageBoxRequest>& Boxes() const { return boxes_; }
    // No connection pending.
    bool Settled() const;
    // Stops the sound and waits until nothing is pending.
    void Quiet();

private:
    PlayerWindow() = default;
    void Build(const std::string& catalog, CheckInStep checkIn, bool diskOutput);

    std::unique_ptr<TForm1> form_;
    std::vector<Status> statuses_;              // GUI thread
    std::vector<sys::MessageBoxRequest> boxes_;  // GUI thread
    int playClicks_ = 0, stopClicks_ = 0;
};

// A session bus of this process's own, on an abstract socket named after `name`
// and the process, gone with it. Address() is empty when it did not start.
class PrivateBus {
public:
    explicit PrivateBus(const QString& name);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const QString& Address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

// Texts of the window as 8-bit text (UTF-8 on screen).
std::string Text(const QString& text);

}  // namespace reliability
