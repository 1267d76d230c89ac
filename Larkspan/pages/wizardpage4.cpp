/*
 * Shows a rescue while it runs, with messages, a looping picture, a bar, a count and the elapsed
 * time. InitPage loads the words and frames and must come before StartRun, which builds its lines
 * from them. StartRun then resets the bar and count, notes the start time and starts the
 * animation. No timer drives the elapsed line: it is worked out from clock_ and rescueStartTime_
 * when ShowElapsed is called, which ShowFoundCount also does.
 */
#include "wizardpage4.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>

#include <ctime>

#include "colorcontrols.h"
#include "pagecontrols.h"
#include "pagestrings.h"
#include "programpictures.h"
#include "sizetext.h"

namespace {
int64_t systemSeconds() { return static_cast<int64_t>(std::time(nullptr)); }
}  // namespace

RescueAnimation::RescueAnimation(QWidget* parent) : QWidget(parent), timer_(new QTimer(this))
{
    connect(timer_, &QTimer::timeout, this, [this] {
        // An empty list would make the modulo below divide by zero. With 8 frames, frame 7 is
        // followed by (7 + 1) % 8 = 0.
        if (frames_.isEmpty()) return;
        frame_ = (frame_ + 1) % frames_.size();
        update();
    });
}

void RescueAnimation::Open(QList<QImage> frames, int frameMs)
{
    frames_ = std::move(frames);
    // Back to 0 so that an index left from a longer list cannot run past the end of the new one.
    frame_ = 0;
    timer_->setInterval(frameMs);
    update();
}

void RescueAnimation::Play()
{
    frame_ = 0;
    // With no frames the timer is not started.
    if (!frames_.isEmpty()) timer_->start();
}

// frame_ is kept, so the picture shown last stays on the page.
void RescueAnimation::Stop() { timer_->stop(); }

bool RescueAnimation::playing() const { return timer_->isActive(); }

void RescueAnimation::paintEvent(QPaintEvent*)
{
    if (frames_.isEmpty()) return;
    QPainter painter(this);
    const QImage& image = frames_[frame_];
    // Centred, like the animation control draws its clip.
    const QPoint at((width() - image.width()) / 2, (height() - image.height()) / 2);
    painter.drawImage(at, image);
}

CWizardPage4::CWizardPage4(WizardHost& host, QWidget* parent)
    : CWizardPage(host, 4, parent),
      message_(placeControl<QLabel>(this, 8, 11, 213, 19)),
      warning_(placeControl<CColorStatic>(this, 0, 45, 295, 14)),
      animation_(placeControl<RescueAnimation>(this, 0, 70, 290, 32)),
      progress_(placeControl<QProgressBar>(this, 6, 125, 290, 14)),
      // The count line is given room for a count in five digits; the
      // right-aligned elapsed line gives up the width it does not use.
      found_(placeControl<QLabel>(this, 5, 162, 145, 10)),
      timeRequired_(placeControl<QLabel>(this, 143, 151, 149, 10)),
      elapsed_(placeControl<QLabel>(this, 150, 162, 142, 10)),
      clock_(systemSeconds)
{
    warning_->setAlignment(Qt::AlignCenter);
    timeRequired_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    elapsed_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress_->setTextVisible(false);
}

bool CWizardPage4::InitPage()
{
    SetupFont();
    const ResourceText& strings = texts();
    // The first string that fails ends the chain, and the page returns before its bar and
    // animation are set up.
    if (!strings.LoadResString(PageText::FoundLabel, foundLabel_) ||
        !strings.LoadResString(PageText::TimeRequiredLabel, timeRequiredLabel_) ||
        !strings.LoadResString(PageText::ElapsedLabel, elapsedLabel_) ||
        !strings.LoadResString(PageText::MinuteUnit, minuteUnit_) ||
        !strings.LoadResString(PageText::SecondUnit, secondUnit_))
        return false;
    warning_->setTextColor(kColorRed);
    fontCache().SetBoldFont(message_, pointSize() + 1);
    fontCache().SetBoldFont(warning_, pointSize());
    for (QLabel* line : {found_, timeRequired_, elapsed_}) fontCache().SetBoldFont(line, pointSize() - 1);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    ShowElapsed(false);
    animation_->Open(programAnimationFrames(), kAnimationFrameMs);
    // The line stays hidden, although StartRun still writes the estimate into it.
    timeRequired_->hide();
    return true;
}

void CWizardPage4::StartRun(const QString& estimate)
{
    progress_->setValue(0);
    // SetFoundLine is used because ShowFoundCount would also write the elapsed time, and
    // rescueStartTime_ still holds the previous start here.
    SetFoundLine(0);
    rescueStartTime_ = clock_();
    animation_->Play();
    timeRequired_->setText(timeRequiredLabel_ + QStringLiteral(" : ") + estimate);
    SetItemTextFromId(message_, PageText::Rescuing);
    SetItemTextFromId(warning_, PageText::KeepCardIn);
}

void CWizardPage4::ShowElapsed(bool running)
{
    // A start at 1000 and a clock at 1075 give 75 seconds. When not running, the start time is
    // ignored and 0 is shown.
    const int64_t seconds = running ? clock_() - rescueStartTime_ : 0;
    elapsed_->setText(
        elapsedLabel_ + QStringLiteral(" : ") +
        QString::fromStdString(FormatMinutesSeconds(seconds, minuteUnit_.toStdString(), secondUnit_.toStdString())));
}

void CWizardPage4::ShowFoundCount(int count)
{
    ShowElapsed(true);
    SetFoundLine(count);
}

void CWizardPage4::SetFoundLine(int count) { found_->setText(QStringLiteral("%1 : %2").arg(foundLabel_).arg(count)); }

void CWizardPage4::SetProgress(int percent) { progress_->setValue(percent); }

void CWizardPage4::StopAnimation() { animation_->Stop(); }
