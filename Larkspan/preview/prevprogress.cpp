/*
 * Runs a modal dialog that polls a percentage until it reaches 100. Run starts a timer and enters
 * the event loop; its first tick does all the polling in one handler, which pumps events itself to
 * keep the dialog drawn. An exception from polling waits in error_ until the loop has ended, then
 * leaves through Run.
 */
#include "prevprogress.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QProgressBar>
#include <QThread>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "dialogunits.h"

CPrevProgress::CPrevProgress(const ResourceText& texts, std::function<uint32_t()> progress, QWidget* parent,
                             std::function<void()> help)
    : CBaseDialog(texts, parent), progress_(std::move(progress)), help_(std::move(help))
{
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    setFixedSize(kUnitsFont9.size(167, 16));
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(bar_);
}

int CPrevProgress::Run()
{
    SetupFont();
    error_ = nullptr;
    // The delay lets exec start its loop first; done has to be called while that loop runs.
    timer_ = startTimer(kStartDelayMs);
    const int result = exec();
    if (error_) std::rethrow_exception(error_);
    return result;
}

void CPrevProgress::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != timer_) {
        CBaseDialog::timerEvent(event);
        return;
    }
    // Ended before the polling, whose processEvents would otherwise deliver further ticks and
    // start a second loop inside the first.
    killTimer(timer_);
    timer_ = 0;
    try {
        OnTimer();
    } catch (...) {
        // Errors go back to the caller of Run, never through the event loop.
        error_ = std::current_exception();
        bar_->setValue(0);
        done(QDialog::Rejected);
    }
}

void CPrevProgress::OnTimer()
{
    uint32_t percent = 0;
    do {
        QCoreApplication::processEvents();
        percent = progress_();
        // Values above 100 are shown as 100 and also end the loop.
        bar_->setValue(static_cast<int>(std::min<uint32_t>(percent, 100)));
        bar_->repaint();
        QThread::msleep(kPollPauseMs);
    } while (percent < 100);
    bar_->repaint();
    bar_->repaint();
    QThread::msleep(kFinishPauseMs);
    done(QDialog::Accepted);
}

void CPrevProgress::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_F1:
        if (help_) help_();
        return;
    case Qt::Key_Enter:
    case Qt::Key_Return:
    // Swallowed because QDialog would close on Escape while polling still runs.
    case Qt::Key_Escape: return;
    default: CBaseDialog::keyPressEvent(event);
    }
}
