// The small modal dialog that waits for the background restore of a large
// file for the preview, showing its progress. It has no cancel: it ends when
// the restore reports 100 or fails.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "basedialog.h"

class QProgressBar;

class CPrevProgress : public CBaseDialog {
    Q_OBJECT
public:
    // First look at the restore after the dialog shows, then the pause between
    // two looks, and the pause after the restore reached 100.
    static constexpr int kStartDelayMs = 500;
    static constexpr int kPollPauseMs = 80;
    static constexpr int kFinishPauseMs = 500;

    // `progress` reports the restore in percent (it may throw the restore's
    // error); `help` opens the help on F1.
    CPrevProgress(const ResourceText& texts, std::function<uint32_t()> progress, QWidget* parent = nullptr,
                  std::function<void()> help = {});

    // Runs the dialog until the restore is done. An error the progress raised
    // closes the dialog, its bar at 0, and is thrown again from here.
    int Run();

    QProgressBar& bar() { return *bar_; }

protected:
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override {}

private:
    void OnTimer();

    std::function<uint32_t()> progress_;
    std::function<void()> help_;
    QProgressBar* bar_;
    int timer_ = 0;
    std::exception_ptr error_;
};
