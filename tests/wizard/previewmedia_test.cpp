// Real playback through Qt Multimedia: a WAV and an MP4 made by ffmpeg play to
// their end in the pane. Needs an audio output; skipped where there is none.
#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSlider>
#include <QTest>

#include <cstdio>

#include "previewcontrol.h"
#include "previewfakes.h"
#include "previewtestfiles.h"
#include "previewwindow.h"
#include "scratchdir.h"

namespace {

// A preview pane in a shown window of the preview's size, with its seek
// slider, recording every state it reports.
struct PaneInAWindow {
    std::vector<int> states;     // outlives the window, whose closing stops the pane
    RecordingErrorLog errorLog;  // the same
    QWidget window;
    QSlider slider{Qt::Horizontal, &window};
    CPreviewControl* pane = new CPreviewControl(&window, errorLog);

    PaneInAWindow()
    {
        window.resize(kPreviewWindowSize);
        pane->resize(kPreviewPaneSize);
        pane->setSeekSlider(&slider);
        pane->setStateCallback([this](int stopped) { states.push_back(stopped); });
        window.show();
    }
};

TEST(RealPlayback, WavAndMp4PlayToTheirEnd)
{
    if (QMediaDevices::audioOutputs().isEmpty()) GTEST_SKIP() << "no audio output on this machine";
    ScratchDir dir;
    struct Case {
        const char* name;
        int kind;
        std::vector<std::string> ffmpegInput;
    } cases[] = {
        {"tone.wav", 4, {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"}},
        {"clip.mp4",
         5,
         {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
          "sine=frequency=660:duration=2", "-pix_fmt", "yuv420p", "-shortest"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.ffmpegInput;
        args.push_back(dir.file(c.name));
        if (!ffmpeg(args)) GTEST_SKIP() << "ffmpeg could not make " << c.name;

        PaneInAWindow shown;
        CPreviewControl* pane = shown.pane;
        const std::vector<int>& states = shown.states;
        QSlider& slider = shown.slider;

        ASSERT_EQ(pane->Show(QString::fromStdString(dir.file(c.name)), c.name, c.kind), c.kind) << c.name;
        EXPECT_TRUE(pane->playing()) << c.name;
        EXPECT_TRUE(QTest::qWaitFor([&] { return !pane->playing(); }, 15000)) << c.name << " never ended";
        EXPECT_EQ(states, (std::vector<int>{0, 1})) << c.name;
        EXPECT_TRUE(shown.errorLog.entries.empty()) << c.name << ": the end of playback raised an error";
        EXPECT_EQ(slider.maximum(), 2) << c.name << ": the slider spans the length in seconds";
        EXPECT_EQ(slider.value(), 0) << c.name;
    }
}

// Every kind of video the list shows plays in the pane to its end, as ffmpeg
// writes it: MPEG program stream (.MPG), AVI, MOV, MP4, and the camcorder stream
// (.MTS: an MPEG transport stream of 192-byte packets, H.264). Without sound
// they need only the pane's picture; the camcorder stream with sound needs an
// audio output too, and that case skips where the machine has none.
TEST(RealPlayback, EveryVideoKindPlaysToItsEnd)
{
    ScratchDir dir;
    const bool haveAudioOutput = !QMediaDevices::audioOutputs().isEmpty();
    const struct {
        const char* name;
        int kind;
        std::vector<std::string> encoding;
        bool sound;
    } cases[] = {
        {"MOV00001.MPG", kModeVideo, {"-c:v", "mpeg2video", "-f", "mpeg"}, false},
        {"MOV00002.AVI", kModeVideo, {"-c:v", "mjpeg", "-f", "avi"}, false},
        {"MOV00003.MOV", kModeMp4Video, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mov"}, false},
        {"MOV00004.MP4", kModeMp4Video, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mp4"}, false},
        {"00000.MTS",
         kModeStream,
         {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mpegts", "-mpegts_m2ts_mode", "1"},
         false},
        {"00001.MTS",
         kModeStream,
         {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-shortest", "-f", "mpegts", "-mpegts_m2ts_mode",
          "1"},
         true},
    };
    for (const auto& c : cases) {
        if (c.sound && !haveAudioOutput) {
            std::printf("skipped %s: no audio output on this machine\n", c.name);
            continue;
        }
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2"};
        if (c.sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"});
        args.insert(args.end(), c.encoding.begin(), c.encoding.end());
        args.push_back(dir.file(c.name));
        if (!ffmpeg(args)) GTEST_SKIP() << "ffmpeg could not make " << c.name;

        PaneInAWindow shown;
        CPreviewControl* pane = shown.pane;
        const std::vector<int>& states = shown.states;
        QSlider& slider = shown.slider;

        ASSERT_EQ(pane->Show(QString::fromStdString(dir.file(c.name)), c.name, c.kind), c.kind)
            << c.name << " does not play (are the GStreamer demuxers and decoders there?)";
        EXPECT_TRUE(pane->playing()) << c.name;
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane->viewer().HasShownFrame(); }, 10000))
            << c.name << " showed no picture";
        EXPECT_TRUE(QTest::qWaitFor([&] { return !pane->playing(); }, 15000)) << c.name << " never ended";
        EXPECT_EQ(states, (std::vector<int>{0, 1})) << c.name;
        EXPECT_TRUE(shown.errorLog.entries.empty()) << c.name << ": the end of playback raised an error";
        EXPECT_EQ(slider.value(), 0) << c.name;
        // The pane stays as the last picture of the test pattern, not black.
        EXPECT_FALSE(pane->pictureMissing()) << c.name;
        ASSERT_FALSE(pane->paneImage().isNull()) << c.name;
        const QImage after = pane->grab().toImage();
        int coloured = 0;
        for (int y = 0; y < after.height(); y += 4)
            for (int x = 0; x < after.width(); x += 4) coloured += after.pixelColor(x, y).saturation() > 100 ? 1 : 0;
        EXPECT_GT(coloured, 50) << c.name << ": the pane shows the picture";
    }
}

// A file that is neither picture nor media falls back to the icon.
TEST(RealPlayback, UnplayableFileShowsTheIcon)
{
    ScratchDir dir;
    writeBytes(dir.file("noise.avi"), std::string(4096, '\x5a'));
    RecordingErrorLog errorLog;
    CPreviewControl pane(nullptr, errorLog);
    pane.resize(kPreviewPaneSize);
    EXPECT_EQ(pane.Show(QString::fromStdString(dir.file("noise.avi")), "noise.avi", 3), kModeIcon);
    EXPECT_FALSE(pane.playing());
}

}  // namespace
