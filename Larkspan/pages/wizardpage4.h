// Page 4: the running rescue, with its message, animation, progress bar,
// count of found files and elapsed time.
#pragma once

#include <QImage>
#include <QList>
#include <QString>

#include <cstdint>

#include "wizardpage.h"

class QLabel;
class QProgressBar;
class QTimer;
class CColorStatic;

// The rescue animation: the program's frames, played in a loop.
class RescueAnimation : public QWidget {
    Q_OBJECT
public:
    explicit RescueAnimation(QWidget* parent);
    void Open(QList<QImage> frames, int frameMs);
    void Play();
    void Stop();
    bool playing() const;
    int frame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QImage> frames_;
    QTimer* timer_;
    int frame_ = 0;
};

class CWizardPage4 : public CWizardPage {
    Q_OBJECT
public:
    CWizardPage4(WizardHost& host, QWidget* parent);
    bool InitPage() override;

    // Prepares the page for a rescue that starts now: bar 0, count 0, the
    // messages, the animation playing; `estimate` goes into the hidden
    // time-required line.
    void StartRun(const QString& estimate);
    // The elapsed line: the time since the start, or 00 while not running.
    void ShowElapsed(bool running);
    // The elapsed line and then the found count.
    void ShowFoundCount(int count);
    void SetProgress(int percent);
    void StopAnimation();

    QProgressBar* progressBar() { return progress_; }
    QLabel* foundLine() { return found_; }
    QLabel* elapsedLine() { return elapsed_; }
    RescueAnimation* animation() { return animation_; }

    // The clock the elapsed time is read from, in seconds (tests replace it).
    void setClock(int64_t (*clock)()) { clock_ = clock; }

private:
    void SetFoundLine(int count);

    QLabel* message_;
    CColorStatic* warning_;
    RescueAnimation* animation_;
    QProgressBar* progress_;
    QLabel* found_;
    QLabel* timeRequired_;
    QLabel* elapsed_;
    QString minuteUnit_, secondUnit_, timeRequiredLabel_, elapsedLabel_, foundLabel_;
    int64_t rescueStartTime_ = 0;
    int64_t (*clock_)();
};
